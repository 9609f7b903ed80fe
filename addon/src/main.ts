// Entry point of the behaviour pack's script module.
import { start } from "./addon.js";

start();
