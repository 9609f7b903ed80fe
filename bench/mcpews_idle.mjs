// The Node peer at rest, for the footprint comparison: mcpews' WSServer on PORT that, like the
// companion service, subscribes to the joined game's chat and then waits. Runs until killed.
//
//   node mcpews_idle.mjs PORT
import { WSServer } from 'mcpews';

const server = new WSServer(Number(process.argv[2]));
server.on('client', ({ session }) => {
  session.subscribe('PlayerMessage', () => {});
});
