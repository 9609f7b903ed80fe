#!/usr/bin/env python3
"""The one table of scripts/bench.sh: figures of one run, what each is compared with, the ratio,
the target and whether it is met.

    report.py RESULTS_DIR [--readme README.md --date DATE --machine TEXT]

RESULTS_DIR holds results.txt ("RESULT <name> <value>" lines from the drivers and from
`openssl speed`) and gbench-*.json (Google Benchmark output with median aggregates). Prints
the table as Markdown; with --readme, also writes it into the file's Performance section,
between the two marker comments (added at the end when the file has none yet). Exits 1 when a
target is missed or a figure is missing, so a run can be checked by its status.
"""
import argparse
import glob
import json
import os
import re
import sys
import textwrap

BEGIN = "<!-- bench:begin (scripts/bench.sh --update-readme writes this section) -->"
END = "<!-- bench:end -->"


def load(results_dir):
    figures = {}
    with open(os.path.join(results_dir, "results.txt"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"RESULT (\S+) (\S+)", line.strip())
            if m:
                figures[m.group(1)] = float(m.group(2))
    for path in sorted(glob.glob(os.path.join(results_dir, "gbench-*.json"))):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        for b in data.get("benchmarks", []):
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            name = b.get("run_name", b["name"])
            scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
            figures[f"{name}.ns"] = b["real_time"] * scale
            if "bytes_per_second" in b:
                figures[f"{name}.bps"] = b["bytes_per_second"]
            if "frame" in b:  # seconds per frame (an inverted rate counter)
                figures[f"{name}.frame_ns"] = b["frame"] * 1e9
    return figures


def mbps(bps):
    return f"{bps / 1e6:.1f} MB/s"


def trips(f, name):
    rps, p50, p99 = (f.get(f"link_{name}_{k}") for k in ("rps", "p50_us", "p99_us"))
    if rps is None:
        return None
    return f"{rps:,.0f}/s (p50 {p50:.0f} µs, p99 {p99:.0f} µs)"


def build_rows(f):
    """(measure, value, compared with, ratio, target, met) — met is None for figures without a target."""
    rows = []

    def target(measure, value, other, ratio, goal, ok):
        rows.append((measure, value or "—", other or "—", ratio, goal, ok))

    def info(measure, value, other="", ratio=""):
        rows.append((measure, value, other or "", ratio or "", "", None))

    def ratio_row(measure, a, b, goal_text, goal, value, other, at_least=True):
        if a is None or b is None or b == 0:
            target(measure, value, other, "—", goal_text, False)
            return
        r = a / b
        target(measure, value, other, f"{r:.2f}×", goal_text, r >= goal if at_least else r <= goal)

    g = f.get
    # The bare server's round trip is the most this stack can do; encryption costs its share, and
    # CFB-8 alone keeps it well below the plain trip (the floor row below).
    for mode, bare_goal in (("plain", 0.83), ("encrypted", 0.5)):
        ours = trips(f, f"tamiro_{mode}")
        ratio_row(f"Command round trips, {mode}, vs mcpews", g(f"link_tamiro_{mode}_rps"),
                  g(f"link_mcpews_{mode}_rps"), "> 1× (ahead)", 1.0, ours, trips(f, f"mcpews_{mode}"))
        ratio_row(f"Command round trips, {mode}, vs bare Beast echo", g(f"link_tamiro_{mode}_rps"),
                  g("link_bare_beast_rps"), f"≥ {bare_goal:.2f}×", bare_goal, ours, trips(f, "bare_beast"))

    enc, dec = g("BM_Encrypt/16384.bps"), g("BM_Decrypt/16384.bps")
    speed = g("openssl_speed_cfb8_bps")
    speed_text = f"openssl speed aes-256-cfb8 {mbps(speed)}" if speed else None
    ratio_row("CFB-8 encryption, 16 KiB", enc, speed, "≥ 0.95×", 0.95, enc and mbps(enc), speed_text)
    ratio_row("CFB-8 decryption (batched ECB), 16 KiB", dec, speed, "≥ 2×", 2.0, dec and mbps(dec), speed_text)

    ti, ni = g("footprint_tamiro_idle_kib"), g("footprint_mcpews_idle_kib")
    ratio_row("Resident memory, idle with one session", ti, ni, "≤ 0.22×", 0.22,
              ti and f"{ti / 1024:.1f} MiB", ni and f"mcpews {ni / 1024:.1f} MiB", at_least=False)
    ts, ns = g("footprint_tamiro_startup_ms"), g("footprint_mcpews_startup_ms")
    ratio_row("Start-up, exec to listening", ts, ns, "≤ 0.12×", 0.12,
              ts and f"{ts:.1f} ms", ns and f"mcpews {ns:.1f} ms", at_least=False)

    cpu = g("dialogue_cpu_us_per_question")
    target("Service CPU per question (zero-latency stand-ins)", cpu and f"{cpu:.0f} µs", "", "", "≤ 1 ms",
           cpu is not None and cpu <= 1000)
    # The status page: on with nobody watching must cost nothing to speak of (≤ 1 %), a page open
    # and receiving every event at most 5 %. Counted in instructions (callgrind): CPU time moves
    # more than that between runs; its ratios are shown beside them.
    pages = (("on", "status page on, no page open", 1.01, "≤ 1.01× (unchanged)"),
             ("open", "a status page open, receiving events", 1.05, "≤ 1.05×"))
    base = g("dialogue_page_off_instructions_per_question")
    for variant, label, goal, goal_text in pages:
        n = g(f"dialogue_page_{variant}_instructions_per_question")
        ratio_row(f"Service instructions per question, {label}", n, base, goal_text, goal,
                  n and f"{n / 1e6:.3f} M", base and f"page off {base / 1e6:.3f} M", at_least=False)
    for variant, label, _, _ in pages:
        page = g(f"dialogue_page_{variant}_cpu_us_per_question")
        if page is not None and cpu:
            info(f"Service CPU per question, {label}", f"{page:.0f} µs", f"page off {cpu:.0f} µs", f"{page / cpu:.2f}×")
    kernel = g("dialogue_kernel_us_per_question")
    if kernel is not None:
        info("Service CPU per question, of it in the kernel", f"{kernel:.0f} µs")
    calls = g("dialogue_syscalls_per_question")
    if calls is not None:
        info("System calls per question (zero-latency stand-ins)", f"{calls:.0f}")
    growth, steady, end = g("dialogue_rss_growth_kib"), g("dialogue_rss_kib_steady"), g("dialogue_rss_kib_end")
    anon = g("dialogue_anon_growth_kib")
    growth_text = growth is not None and f"{growth:+.0f} KiB" + (f" (anonymous {anon:+.0f} KiB)" if anon is not None else "")
    first, last = g("dialogue_steady_from"), g("dialogue_questions")
    span = f"question {first:.0f} → {last:.0f}" if first and last else "question 100 → 1000"
    if growth is not None:
        info(f"Resident memory growth, {span}", growth_text, steady and f"{steady / 1024:.1f} → {end / 1024:.1f} MiB")
    frame = g("BM_UtteranceFramePerFrame.frame_ns")
    target("Voice detection per 100 ms frame (`level` + `frame`)", frame and f"{frame / 1000:.2f} µs", "", "",
           "≤ 5 µs", frame is not None and frame <= 5000)

    # Felt latency: streamed answers against whole ones, on stand-ins with a cloud service's pace.
    def ms(v):
        return None if v is None else f"{v:.0f} ms"

    told, sound = g("felt_stream_first_told_ms"), g("felt_stream_first_sound_ms")
    sentence, synthesis = g("felt_model_first_sentence_ms"), g("felt_first_piece_synthesis_ms")
    target("Felt latency, streamed: question → first told piece", ms(told),
           sentence is not None and f"the model's first sentence at {sentence:.0f} ms", "", "≤ that + 30 ms",
           None not in (told, sentence) and told <= sentence + 30)
    target("Felt latency, streamed: question → first sound", ms(sound),
           None not in (told, synthesis) and f"first piece told + its synthesis {told + synthesis:.0f} ms", "",
           "≤ that + 100 ms", None not in (sound, told, synthesis) and sound <= told + synthesis + 100)
    told_s, sound_s = g("felt_stream_synthstream_first_told_ms"), g("felt_stream_synthstream_first_sound_ms")
    first_bytes = g("felt_synthesis_first_bytes_ms")
    target("Felt latency, streamed, synthesis that streams its body: question → first sound", ms(sound_s),
           None not in (told_s, first_bytes) and f"first piece told + the synthesis' first bytes {told_s + first_bytes:.0f} ms",
           "", "≤ that + 100 ms", None not in (sound_s, told_s, first_bytes) and sound_s <= told_s + first_bytes + 100)
    gap = g("felt_stream_longest_gap_ms")
    target("Felt latency, streamed: longest silence between pieces", ms(gap), "", "", "≤ 80 ms",
           gap is not None and gap <= 80)
    whole = g("felt_whole_first_sound_ms")
    ratio_row("Felt latency: first sound, whole answer over streamed", whole, sound, "≥ 2.5×", 2.5,
              ms(sound), whole is not None and f"whole answer {whole:.0f} ms")
    for variant, label in (("", ""), ("_tool", ", one tool round first")):
        for mode, name in (("whole", "whole answer"), ("stream", "streamed"),
                           ("stream_synthstream", "streamed, synthesis that streams its body")):
            figs = [g(f"felt_{mode}{variant}_{k}_ms") for k in ("first_told", "first_sound", "longest_gap", "last_sound")]
            if None not in figs:
                info(f"Felt latency{label}, {name}: first told / first sound / longest silence / last sound",
                     " / ".join(f"{v:.0f}" for v in figs) + " ms")

    # Push-to-talk through the real binary, its key pressed on Xvfb with xdotool.
    first = g("ptt_first_sound_ms")
    target("Push-to-talk: key down → first sound in the capture", ms(first), "", "", "≤ 150 ms",
           first is not None and first <= 150)
    info("Push-to-talk: key up → recognition request sent", ms(g("ptt_release_to_recognition_ms")) or "—")
    info("Push-to-talk: xdotool's own time per press, counted in the figures above", ms(g("ptt_xdotool_ms")) or "—")
    silence = g("ptt_press_to_silence_ms")
    target("Push-to-talk: press during a spoken answer → silence at the sink", ms(silence), "", "", "≤ 200 ms",
           silence is not None and silence <= 200)
    ptt_cpu, ptt_children = g("idle_ptt_cpu_percent"), g("idle_ptt_children")
    wake_cpu, wake_children = g("idle_wake_word_cpu_percent"), g("idle_wake_word_children")
    target("Service CPU idle with a game connected, `ptt` (child processes)",
           ptt_cpu is not None and f"{ptt_cpu:.3f} % of a core ({ptt_children:.0f})",
           wake_cpu is not None and f"`wake_word` {wake_cpu:.2f} % ({wake_children:.0f}: its recorder)", "",
           "≤ 0.1 %, none", None not in (ptt_cpu, ptt_children) and ptt_cpu <= 0.1 and ptt_children == 0)

    # Figures without a target: where the time of a trip goes, the reference points, the hot pieces.
    for name, label in (("tamiro_plain", "plain"), ("tamiro_encrypted", "encrypted")):
        cpu_t, sw_t = g(f"link_{name}_cpu_us_per_trip"), g(f"link_{name}_switches_per_trip")
        cpu_b, sw_b = g("link_bare_beast_cpu_us_per_trip"), g("link_bare_beast_switches_per_trip")
        if cpu_t is not None and cpu_b is not None:
            info(f"Server CPU / context switches per round trip, {label}", f"{cpu_t:.0f} µs / {sw_t:.1f}",
                 f"bare Beast {cpu_b:.0f} µs / {sw_b:.1f}")
    cfb = g("openssl_speed_cfb_bps")
    if cfb:
        info("openssl speed aes-256-cfb (128-bit segments), 16 KiB", mbps(cfb))
    oe, od = g("BM_OpensslCfb8Encrypt/16384.bps"), g("BM_OpensslCfb8Decrypt/16384.bps")
    if oe and od:
        info("OpenSSL EVP aes-256-cfb8 in process, encrypt / decrypt", f"{mbps(oe)} / {mbps(od)}")
    if enc and dec:
        info("CFB-8 decryption over encryption (what batching gives)", f"{dec / enc:.1f}×")
    floor, sent, bare = g("BM_Cfb8EncryptFloor/16384.bps"), g("link_encrypted_bytes_per_trip"), g("link_bare_beast_rps")
    if floor:
        info("CFB-8 encryption floor of this CPU (14 AES-NI rounds per byte, one after another), 16 KiB",
             mbps(floor))
    if floor and sent and bare:
        # Encrypting a trip's bytes cannot overlap the trip itself: the game reads the command
        # only once it is all encrypted, and the server the answer likewise.
        most = 1 / (1 / bare + sent / floor)
        info(f"Encrypted round trips at the most: a bare Beast trip + {sent:.0f} bytes encrypted at the floor",
             f"{most:,.0f}/s", f"bare Beast {bare:,.0f}/s", f"{most / bare:.2f}×")
    ta, na = g("footprint_tamiro_idle_anon_kib"), g("footprint_mcpews_idle_anon_kib")
    tp, np_ = g("footprint_tamiro_idle_pss_kib"), g("footprint_mcpews_idle_pss_kib")
    if ta is not None and tp is not None:
        info("Idle memory: anonymous / proportional share (Pss)", f"{ta / 1024:.1f} / {tp / 1024:.1f} MiB",
             na is not None and np_ is not None and f"mcpews {na / 1024:.1f} / {np_ / 1024:.1f} MiB",
             na and np_ and f"{ta / na:.2f}× / {tp / np_:.2f}×")
    tl, nl = g("footprint_tamiro_shared_objects"), g("footprint_mcpews_shared_objects")
    if tl is not None:
        info("Shared objects mapped", f"{tl:.0f}", nl is not None and f"mcpews {nl:.0f}")
    wall = g("dialogue_wall_us_per_question")
    if wall:
        info("Wall time per question (service + stand-ins)", f"{wall:.0f} µs")

    pieces = [
        ("BM_EncodeCommandEnvelope", "Envelope encode, bridge command"),
        ("BM_DecodeCommandResponse", "Envelope decode, command response"),
        ("BM_ChatEventQuestion", "Chat event → question queued (decode + handler)"),
        ("BM_ChatEventOtherPlayer", "Chat event, another player's line"),
        ("BM_ChatEventAddonReply", "Chat event, add-on reply delivered"),
        ("BM_BridgeRequestShort", "Bridge request, \"context\" (one command)"),
        ("BM_BridgeRequestChunked/16", "Bridge request, 16 blocks (chunked)"),
        ("BM_BridgeRequestChunked/200", "Bridge request, 200 blocks (chunked)"),
        ("BM_AddressedChatLine", "`addressed`, addressed line"),
        ("BM_ChatQuestionPlainLine", "`chatQuestion`, line not addressed"),
        ("BM_WakeQuestionTranscript", "`wakeQuestion`, name found"),
        ("BM_WakeQuestionNoName", "`wakeQuestion`, no name"),
        ("BM_LevelFrame", "`level`, one 100 ms frame"),
        ("BM_Encrypt/1024", "`transform` encrypt, 1 KiB"),
        ("BM_Decrypt/1024", "`transform` decrypt, 1 KiB"),
    ]
    for key, label in pieces:
        ns = g(f"{key}.ns")
        if ns is not None:
            info(label, f"{ns / 1000:.2f} µs" if ns >= 1000 else f"{ns:.0f} ns")
    return rows


def table(rows):
    out = ["| Measure | This program | Compared with | Ratio | Target | Met |", "|---|---|---|---|---|---|"]
    for measure, value, other, ratio, goal, ok in rows:
        met = "" if ok is None else ("yes" if ok else "**no**")
        out.append(f"| {measure} | {value} | {other} | {ratio} | {goal} | {met} |")
    return "\n".join(out)


def update_readme(path, text):
    with open(path, encoding="utf-8") as f:
        readme = f.read()
    block = f"{BEGIN}\n{text}\n{END}"
    if BEGIN in readme and END in readme:
        head, rest = readme.split(BEGIN, 1)
        readme = head + block + rest.split(END, 1)[1]
    else:
        readme = readme.rstrip("\n") + "\n\n" + block + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(readme)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("results_dir")
    p.add_argument("--readme")
    p.add_argument("--date", default="")
    p.add_argument("--machine", default="")
    a = p.parse_args()
    rows = build_rows(load(a.results_dir))
    text = table(rows)
    print(text)
    missed = [r[0] for r in rows if r[5] is False]
    if a.readme:
        intro = (
            "`scripts/bench.sh` builds the benchmarks (CMake preset `bench`), installs the Node peer "
            "[mcpews](https://www.npmjs.com/package/mcpews) with npm under the build directory, measures "
            "`openssl speed` as the reference, runs every benchmark and prints this table; "
            "`scripts/bench.sh --update-readme` also writes it here. Ratios come from one run on the same machine. "
            "Round trips: one command at a time against the same stand-in game process, which answers at once; "
            "mcpews' `WSServer` and a bare Boost.Beast server send the same command. Dialogue: typed questions "
            "through the real binary with zero-latency stand-ins for the game, the world add-on and the chat model "
            "(each question: one tool call, two world-context requests, two model calls, the history, the answer). "
            "Felt latency: spoken answers through the real binary, `ffplay` and a private PulseAudio null sink "
            "whose monitor the benchmark reads, with `stream_answers` off and on; the chat stand-in sends its "
            "first token after 500 ms and 4 characters every 25 ms (a 300-character answer of four sentences, "
            "the first of 54), the synthesis stand-in answers after 200 ms + 4 ms per character with audio of "
            "12 characters a second (for one streamed run it streams its body instead: the header and the first "
            "character's samples after 200 ms, then one more character's every 4 ms); medians, milliseconds "
            "from the question. Push-to-talk: the real binary in `\"mic_mode\": \"ptt\"`, its key pressed with "
            "`xdotool` on a private Xvfb, each press timed from the start of that `xdotool`; the first sound in "
            "the capture is read from the recording the recognition stand-in gets, the microphone having played "
            "levels that name each 10 ms of the stream; silence is the last sound of a spoken answer (a 20 s "
            "tone) at the null sink's monitor after the press; idle CPU is the service's and its children's "
            "over 20 s with a game connected; medians of 5 presses. The status page's rows count the service's "
            "instructions under callgrind (see below the table)."
        )
        section = (
            "## Performance\n\n" + textwrap.fill(intro, width=100, break_on_hyphens=False) + "\n\n"
            + textwrap.fill(f"Latest run: {a.date}, {a.machine}.", width=100) + "\n\n" + text
        )
        update_readme(a.readme, section)
    if missed:
        print("\nTargets missed: " + "; ".join(missed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
