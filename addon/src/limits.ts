// Every limit the add-on keeps, in one place. Ticks are game ticks (20 per second). The limits
// that the model is told come from the action catalogue.
import { kSetKarmaValue } from "./catalogue.js";

// The framing of requests: a chunk carries at most this many hexadecimal characters, and a
// request is at most this many chunks (20000 bytes of JSON).
export const kMaxChunkHex = 200;
export const kMaxChunks = 200;
// Requests being put together at once; a new one beyond this drops the oldest.
export const kMaxAssemblies = 8;
// An assembly that has heard nothing for this long is dropped. The service gives up after 15 s.
export const kStaleAssemblyTicks = 200;
// Request ids answered lately, so that a repeated command is not answered twice; and requests
// given up lately, so that their later pieces get one error instead of starting anew.
export const kAnsweredIdsKept = 64;
// The service's ids have 36 characters; a longer one is no request of its, and would only
// lengthen the reply.
export const kMaxIdChars = 64;
// Once the last piece of a request is there, how long a missing earlier piece may still take.
export const kChunkGapTicks = 20;

// The reply travels as the text of a `tell` command, whose message the game takes up to 2048
// characters; the tag and some room stay free.
export const kMaxReplyChars = 1900;

export const kMinKarma = kSetKarmaValue.min;
export const kMaxKarma = kSetKarmaValue.max;
export const kDefaultKarma = 10;

export const kMaxMemoryEntries = 24;
export const kMaxMemoryKeyChars = 40;
export const kMaxMemoryValueChars = 160;

export const kMaxBuildBlocks = 256;
export const kBuildRadius = 16;
// A scan reads this many cells and then lets the game go on with its tick (system.runJob).
export const kScanCellsPerStep = 256;
// An action that waits for the world (a scan, an area to load) answers within this many ticks
// or gives up: the service stops waiting after 15 seconds.
export const kActionWaitTicks = 240;
// How far beyond the build radius a body may reach into it (the largest bodies are dragons).
export const kBodyReach = 8;
export const kDefaultOreRadius = 8;
export const kMaxDrop = 64;
export const kNearbyRadius = 16;
export const kMaxNearby = 20;
export const kMaxListedItems = 40;
export const kInventorySummaryItems = 12;
export const kLookDistance = 16;

// Teleport: as far as a request may send the player, and how far up or down it looks for a
// safe place to stand.
export const kMaxTeleportDistance = 10000;
export const kSafeSearchHeight = 8;
export const kSafeSearchRadius = 2;

export const kMaxNameChars = 32;
export const kMaxCharacterChars = 300;
export const kMaxOpEchoChars = 48;

// The companions record: players seen within this many days, at most this many of them, and
// the most UTF-8 bytes one dynamic property is written with (the game refuses a string of more
// than 32767; the rest is room to spare).
export const kCompanionDays = 30;
export const kMaxCompanions = 64;
export const kMaxPropertyBytes = 16000;
// A player's last visit is written again when it is older than this.
export const kSeenRefreshMillis = 60 * 60 * 1000;
// A failure of the per-tick work is logged at most once in this many ticks for each player.
export const kWarnEveryTicks = 1200;

// The companion: how often it catches up with the player, how far it may lag behind.
export const kFollowEveryTicks = 5;
export const kFollowDistance = 3;
// The demon's hunt: how often it frightens the player, and for how long.
export const kHuntEveryTicks = 200;
export const kDarknessSeconds = 4;
// Apologies: at most one in this many ticks (one per message of the player, in practice).
export const kApologyCooldownTicks = 100;
