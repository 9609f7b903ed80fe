// Wiring: the bridge's script events in, one `tell` reply out per request; the player's own
// settings commands; the timers of the companion and the horror scenario. `start` holds all
// state that is not in the world, so that starting again (as the tests do) starts afresh.
//
// A reply is the player's own `tell @s [tamiro-rpc]{…}`: the game reports it to the connected
// service as a PlayerMessage of type "tell", which is how replies reach the service.

import { type Player, system, world } from "@minecraft/server";
import { type Action, actions } from "./actions.js";
import { ActionError, Args } from "./args.js";
import { Bridge, echoOp, errorBody, type JsonObject, type Request, renderReply } from "./bridge.js";
import * as companion from "./companion.js";
import * as horror from "./horror.js";
import { kFollowEveryTicks, kMaxCharacterChars, kMaxNameChars } from "./limits.js";
import * as store from "./store.js";
import { Texts } from "./texts.js";

// The player's own commands: `/scriptevent tamiro:name Лучик`, `/scriptevent tamiro:character
// …`, `/scriptevent tamiro:horror on|off`.
const kNameEvent = "tamiro:name";
const kCharacterEvent = "tamiro:character";
const kHorrorEvent = "tamiro:horror";

function playerNamed(name: string, source: unknown): Player | undefined {
  if (name !== "") {
    const found = world.getPlayers({ name });
    if (found.length > 0) return found[0];
  }
  const players = world.getAllPlayers();
  const bySource = players.find((p) => p === source);
  return bySource ?? (name === "" ? players[0] : undefined);
}

function send(player: Player | undefined, text: string): void {
  if (player === undefined) {
    console.warn(`tamiro: no player to answer: ${text.slice(0, 80)}`);
    return;
  }
  player.runCommand(`tell @s ${text}`);
}

function carryOut(request: Request, player: Player, apologies: horror.Apologies): JsonObject {
  const action: Action | undefined = Object.prototype.hasOwnProperty.call(actions, request.op) ? actions[request.op] : undefined;
  if (action === undefined) return errorBody(Texts.unknownAction(echoOp(request.op)));
  if (request.op !== "context" && request.worldId !== "" && request.worldId !== store.worldId()) {
    return errorBody(Texts.otherWorld);
  }
  try {
    const result = action({ player, args: Args.of(request.args), apologies });
    return request.op === "context" ? { result } : { ok: true, op: request.op, result };
  } catch (e) {
    if (e instanceof ActionError) return errorBody(e.message);
    // The game refused something the checks let through: say so rather than stay silent.
    return errorBody(Texts.worldRefused(e instanceof Error ? e.message : String(e)));
  }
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

  system.afterEvents.scriptEventReceive.subscribe((event) => {
    const source = event.sourceEntity;
    const sourceName = source !== undefined && source.typeId === "minecraft:player" ? (source as Player).name : "";
    if (event.id === kNameEvent || event.id === kCharacterEvent || event.id === kHorrorEvent) {
      playerSetting(event.id, event.message);
      return;
    }
    const out = bridge.receive(event.id, event.message, sourceName);
    if (out.kind === "none") return;
    const name = out.kind === "request" ? out.request.player : out.player;
    const player = playerNamed(name, source);
    if (out.kind === "error") return send(player, renderReply(out.id, errorBody(out.error)));
    const body = player === undefined ? errorBody(Texts.noPlayer) : carryOut(out.request, player, apologies);
    send(player ?? world.getAllPlayers()[0], renderReply(out.request.id, body));
  });

  world.afterEvents.itemUse.subscribe((event) => companion.onItemUse(event.source, event.itemStack.typeId));
  world.afterEvents.weatherChange.subscribe((event) => {
    if (event.dimension === "minecraft:overworld") store.setWeather(event.newWeather.toLowerCase());
  });

  system.runInterval(() => {
    bridge.sweep();
    try {
      companion.tick();
      hunt.tick();
    } catch (e) {
      // A chunk unloading under the ball is no reason to stop the timer.
      console.warn(`tamiro: ${e instanceof Error ? e.message : String(e)}`);
    }
  }, kFollowEveryTicks);
}
