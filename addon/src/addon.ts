// Wiring: the bridge's script events in, one `tell` reply out per request; the player's own
// settings commands; the timers of the companion and the horror scenario. `start` holds all
// state that is not in the world, so that starting again (as the tests do) starts afresh.
//
// A reply is a player's own `tell @s [tamiro-rpc]{…}`: the game reports it to the connected
// service as a PlayerMessage of type "tell", which is how replies reach the service. A request
// acts for the player it names; the reply is told by that player, or, when the request names no
// one who is here, by the player who ran the command (the connected one).

import { type Player, system, world } from "@minecraft/server";
import { actions, forgetHomeAreas, type Wait } from "./actions.js";
import { ActionError, Args } from "./args.js";
import { Bridge, echoOp, errorBody, type JsonObject, type Outcome, type Request, renderReply } from "./bridge.js";
import * as companion from "./companion.js";
import * as horror from "./horror.js";
import { kActionWaitTicks, kFollowEveryTicks, kMaxCharacterChars, kMaxNameChars, kWarnEveryTicks } from "./limits.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

// The player's own commands: `/scriptevent tamiro:name Лучик`, `/scriptevent tamiro:character
// …`, `/scriptevent tamiro:horror on|off`.
const kNameEvent = "tamiro:name";
const kCharacterEvent = "tamiro:character";
const kHorrorEvent = "tamiro:horror";

// The player a request names; one that names no one means the player who ran the command.
function playerNamed(name: string, source: Player | undefined): Player | undefined {
  if (name === "") return source;
  return world.getPlayers({ name })[0];
}

// A reply for a player who has left the world meanwhile has no one to be told by: it is
// dropped (the service stops waiting on its own).
function send(player: Player | undefined, text: string): void {
  if (player === undefined) {
    console.warn(`tamiro: no player to answer: ${text.slice(0, 80)}`);
    return;
  }
  if (player.isValid) player.runCommand(`tell @s ${text}`);
}

// One piece of the per-tick work for one player (or for the world), run so that its failure
// stays its own: it is logged at most once a minute for each piece and never stops the others.
export class Guard {
  private readonly warned = new Map<string, number>();
  constructor(private readonly now: () => number) {}

  run(key: string, work: () => void): void {
    try {
      work();
    } catch (e) {
      const now = this.now();
      if (now - (this.warned.get(key) ?? -Infinity) < kWarnEveryTicks) return;
      this.warned.set(key, now);
      console.warn(`tamiro: ${key}: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
}

function failure(e: unknown): JsonObject {
  if (e instanceof ActionError) return errorBody(e.message);
  // The game refused something the checks let through: say so rather than stay silent.
  return errorBody(Texts.worldRefused(e instanceof Error ? e.message : String(e)));
}

// Carries out one request and hands its reply body to `answer`: at once for most actions, once
// the world is done for those that wait on it, or with an error when that takes too long.
function carryOut(request: Request, player: Player, apologies: horror.Apologies, answer: (body: JsonObject) => void): void {
  const action = actions.get(request.op);
  if (action === undefined) return answer(errorBody(Texts.unknownAction(echoOp(request.op))));
  if (request.op !== "context" && request.worldId !== "" && request.worldId !== store.worldId()) {
    return answer(errorBody(Texts.otherWorld));
  }
  const success = (result: JsonObject): JsonObject => (request.op === "context" ? { result } : { ok: true, op: request.op, result });
  const wait: Wait = { over: false };
  let result: JsonObject | Promise<JsonObject>;
  try {
    result = action({ player, args: Args.of(request.args), apologies, wait });
  } catch (e) {
    return answer(failure(e));
  }
  if (!(result instanceof Promise)) return answer(success(result));
  const timer = system.runTimeout(() => {
    wait.over = true;
    answer(errorBody(Texts.worldTooSlow));
  }, kActionWaitTicks);
  result.then(
    (r) => {
      if (wait.over) return;
      system.clearRun(timer);
      answer(success(r));
    },
    (e: unknown) => {
      if (wait.over) return;
      system.clearRun(timer);
      answer(failure(e));
    },
  );
}

function playerSetting(id: string, message: string): void {
  const text = message.trim();
  const s = store.settings();
  if (id === kNameEvent) {
    store.setSettings({ ...s, name: text.slice(0, kMaxNameChars) });
    companion.refresh();
  } else if (id === kCharacterEvent) {
    store.setSettings({ ...s, character: text.slice(0, kMaxCharacterChars) });
  } else if (id === kHorrorEvent && (text === "on" || text === "off")) {
    horror.setEnabled(text === "on");
  }
}

export function start(): void {
  const bridge = new Bridge(() => system.currentTick);
  const apologies = new horror.Apologies(() => system.currentTick);
  const hunt = new horror.Hunt(() => system.currentTick);
  const guard = new Guard(() => system.currentTick);

  const handle = (out: Outcome, source: Player | undefined) => {
    if (out.kind === "none") return;
    const name = out.kind === "request" ? out.request.player : out.player;
    const player = playerNamed(name, source);
    const teller = player ?? source;
    if (out.kind === "error") return send(teller, renderReply(out.id, errorBody(out.error)));
    const id = out.request.id;
    if (player === undefined) return send(teller, renderReply(id, errorBody(Texts.noPlayer)));
    carryOut(out.request, player, apologies, (body) => send(player.isValid ? player : source, renderReply(id, body)));
  };

  system.afterEvents.scriptEventReceive.subscribe((event) => {
    const entity = event.sourceEntity;
    const source = entity !== undefined && entity.typeId === "minecraft:player" ? (entity as Player) : undefined;
    if (event.id === kNameEvent || event.id === kCharacterEvent || event.id === kHorrorEvent) {
      playerSetting(event.id, event.message);
      return;
    }
    handle(bridge.receive(event.id, event.message, source?.name ?? ""), source);
  });

  world.afterEvents.itemUse.subscribe((event) => companion.onItemUse(event.source, event.itemStack.typeId));
  // A ball that comes into a loaded area again may have been replaced meanwhile.
  world.afterEvents.entityLoad.subscribe((event) => companion.removeIfStray(event.entity));
  world.afterEvents.weatherChange.subscribe((event) => {
    if (event.dimension === "minecraft:overworld") store.setWeather(event.newWeather.toLowerCase());
  });

  // Scripts start before the world may be changed; the first tick may.
  system.run(() => forgetHomeAreas());

  system.runInterval(() => {
    // A request given up by the timer is answered by the player it names.
    for (const out of bridge.sweep()) handle(out, undefined);
    for (const player of world.getAllPlayers()) guard.run(`companion of ${player.name}`, () => companion.tick(player));
    guard.run("horror", () => hunt.tick());
  }, kFollowEveryTicks);
}
