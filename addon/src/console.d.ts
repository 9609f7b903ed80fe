// The scripting engine's console; only its warnings are used.
declare const console: { warn(...data: unknown[]): void };
