#!/usr/bin/env python3
"""Writes a small seed corpus for each fuzz target: <out>/<target>/<name>.

Usage: scripts/fuzz-seeds.py OUT_DIR

The seeds are the shapes each reader meets in real use plus a few broken ones, so that the
fuzzer starts from inputs that reach deep paths. Encrypted seeds and signatures are made with
the openssl command-line tool, with the same fixed keys the fuzz targets use.
"""

import base64
import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

# The key of fuzz/packet_encrypted.cpp: bytes 0..31; the register starts as bytes 0..15.
LINK_KEY = bytes(range(32))
# The Ed25519 seed of fuzz/release.cpp: bytes 0xA0..0xBF.
SIGNING_SEED = bytes(range(0xA0, 0xC0))
# PKCS#8 wrapping of a raw Ed25519 private key (RFC 8410).
ED25519_PKCS8_PREFIX = bytes.fromhex("302e020100300506032b657004220420")


def compact(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":")).encode()


# ---- json

def json_seeds():
    return {
        "record": compact({
            "text": "hi", "flag": True, "number": 42, "ratio": 0.5, "numbers": [1, -2, 3],
            "items": [{"name": "a", "count": 1, "tags": ["x"]}], "inner": {"name": "n"},
            "labels": {"k": "v"}, "byName": {"b": {"count": 2}}, "raw": {"z": [1, {"y": None}]},
            "extra": "e", "any": [True, None, 1.25], "object": {"o": 1}}),
        "case": b'{"TEXT":"a","Flag":false,"NUMBER":-9223372036854775808,"Raw" : [ 1 , 2 ] }',
        "duplicates": b'{"raw":1,"raw":"two","text":"a","text":"b"}',
        "wrong_types": b'{"text":1,"flag":"no","number":1.5,"ratio":"x","numbers":{},"inner":[]}',
        "escapes": b'{"text":"\\u003c\\u2028\\ud83d\\ude00\\"\\\\\\/\\b\\f\\n\\r\\t","r\\u0061w":"\\u0000"}',
        "invalid_utf8": b'{"text":"\xff\xfe\xc0\x80","labels":{"\x80":"a","\x81":"b"}}',
        "lone_surrogates": b'{"text":"ab\\ud83d","r\\udc00w":"\\ud83d\\u0041",'
                           b'"labels":{"\\udbff":"\\ude00\\ud83d\\ud83d\\ude00"}}',
        "numbers": b'[0,-0,1e-7,1e21,1.5e300,-1e-300,18446744073709551615,9223372036854775808,0.1]',
        "list": compact([{"name": "a", "count": 3}, {"name": "b", "tags": []}]),
        "map": b'{"a":1,"b":2,"c":"x"}',
        "deep": b"[" * 64 + b"]" * 64,
        "trailing": b'{"text":"a"} x',
        "truncated": b'{"text":"a',
        "empty": b"",
        "null": b"null",
    }


# ---- packets

def packet(body, event="PlayerMessage", purpose="event"):
    header = {"messagePurpose": purpose, "requestId": "e", "eventName": event}
    return compact({"header": header, "body": body})


def chat(message, sender="Steve", kind="chat"):
    return packet({"message": message, "sender": sender, "type": kind})


def packet_seeds():
    tagged = '[tamiro-rpc]{"id":"r1","ok":true}'
    return {
        "chat": chat("привет"),
        "addressed": chat("Тамиро, как дела?"),
        "command": chat("/help"),
        "other_player": chat("hi", "Alex"),
        "body_event": packet({"eventName": "PlayerMessage", "message": "hi", "sender": "Steve",
                              "type": "chat"}, "Other"),
        "properties": packet({"type": "chat", "properties": {"Message": "hi", "Sender": "Steve"}}),
        "reply": chat(tagged, "Alex"),
        "reply_nobody": chat('[tamiro-rpc]{"id":"nobody"}'),
        "rich_tell": chat(json.dumps({"rawtext": [{"text": "<Addon> ", "with": {"rawtext": [
            {"text": tagged}]}}]}), "", "tell"),
        "rich_plain": chat('{"rawtext":[{"text":"A"},{"text":"B"}]}', "", "tell"),
        "command_response": compact({"header": {"messagePurpose": "commandResponse",
                                                "requestId": "c1"},
                                     "body": {"statusCode": 0, "statusMessage": "ok"}}),
        "no_body": b'{"header":{"messagePurpose":"event","eventName":"PlayerMessage"}}',
        "error": packet({"statusCode": -2147483648, "statusMessage": "x"}, "", "error"),
    }


def encrypt(plain):
    result = subprocess.run(
        ["openssl", "enc", "-aes-256-cfb8", "-nosalt", "-K", LINK_KEY.hex(),
         "-iv", LINK_KEY[:16].hex()],
        input=plain, capture_output=True, check=True)
    return result.stdout


# ---- addressing and wake word

def addressing_seeds():
    lines = {
        "cyrillic": "Тамиро, привет", "latin": "tamiro: what is this?", "bang": "!t question",
        "bare_name": "тамиро", "no_address": "просто текст", "command": "/help",
        "bracket": "[x] y", "spaces": "\u3000 TAMIRO!  why \u2028", "dotted_i": "\u0130tamiro x",
        "listen": "слушай",
    }
    seeds = {}
    for name, line in lines.items():
        seeds[name + "_any"] = b"\x00" + line.encode()
        seeds[name + "_required"] = b"\x01" + line.encode()
    seeds["invalid_utf8"] = b"\x01\xd0tamiro,\xff\xc0 x"
    return seeds


def wake_seeds():
    def seed(custom, text):
        c = custom.encode() if isinstance(custom, str) else custom
        t = text.encode() if isinstance(text, str) else text
        return bytes([len(c)]) + c + t

    return {
        "cyrillic": seed("", "эй тамиро — сколько времени?"),
        "latin": seed("", "Tamiro, open the door"),
        "inside_word": seed("", "notamiro here"),
        "custom": seed("Алиса", "ну алиса, привет"),
        "custom_invalid": seed(b"\xff", "x \xff y"),
        "name_only": seed("", "ТАМИРО"),
        "invalid_after": seed("", b"tamiro \xe2\x80 \xff rest"),
    }


# ---- history

def history_seeds():
    return {
        "chat": compact([{"role": "user", "content": "привет"},
                         {"role": "assistant", "content": "здравствуй"}]),
        "tools": compact([{"role": "assistant", "content": None, "tool_calls": [
            {"id": "c1", "type": "function", "function": {"name": "f", "arguments": "{\"a\":1}"}}]},
            {"role": "tool", "content": "ok", "tool_call_id": "c1"}]),
        "wrong_types": b'[{"role":1,"content":[]},"x",null,{"tool_calls":{}}]',
        "object": b'{"role":"user"}',
        "broken": b'[{"role":"user","content":"a"',
        "empty": b"",
    }


# ---- release

def sign(payload):
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        message = os.path.join(tmp, "message")
        with open(key, "wb") as f:
            f.write(ED25519_PKCS8_PREFIX + SIGNING_SEED)
        with open(message, "wb") as f:
            f.write(payload)
        result = subprocess.run(
            ["openssl", "pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey", key,
             "-in", message], capture_output=True, check=True)
        return result.stdout


def public_key_text():
    with tempfile.TemporaryDirectory() as tmp:
        key = os.path.join(tmp, "key.der")
        with open(key, "wb") as f:
            f.write(ED25519_PKCS8_PREFIX + SIGNING_SEED)
        der = subprocess.run(["openssl", "pkey", "-inform", "DER", "-in", key, "-pubout",
                              "-outform", "DER"], capture_output=True, check=True).stdout
        return base64.b64encode(der[-32:])


def release_seeds():
    payload = compact({"version": "0.4.0", "files": {"linux-amd64": {
        "url": "https://example.invalid/t.zip", "sha256": "00" * 32}}})
    manifest = compact({"payload": base64.b64encode(payload).decode(),
                        "signature": base64.b64encode(sign(payload)).decode()})
    key = public_key_text()
    return {
        "signed": b"\x00" + key + b"\n" + manifest,
        "wrong_key": b"\x00" + base64.b64encode(bytes(32)) + b"\n" + manifest,
        "bad_key": b"\x00" + b"not base64\n" + manifest,
        "bad_signature": b"\x00" + key + b"\n" + compact({"payload": "e30=", "signature": "AA=="}),
        "not_json": b"\x00" + key + b"\n" + b"<html>",
        "payload": b"\x01" + payload,
        "payload_wrong_types": b'\x01{"version":1,"files":{"linux-amd64":"x"}}',
    }


# ---- stream_reply

def sse(*chunks, done=True, end=b"\n\n"):
    out = b"".join(b"data: " + (c if isinstance(c, bytes) else compact(c)) + end for c in chunks)
    return out + (b"data: [DONE]" + end if done else b"")


def choice(delta, finish=None):
    return {"id": "c", "object": "chat.completion.chunk",
            "choices": [{"index": 0, "delta": delta, "finish_reason": finish}]}


def call(args, id=None, name="tamiro_action", index=None):
    c = {"type": "function", "function": {"name": name, "arguments": args}}
    if id is not None:
        c["id"] = id
    if index is not None:
        c["index"] = index
    return c


def stream_reply_seeds():
    look = '{"action":"look","arguments":{}}'
    follow = '{"action":"follow","arguments":{}}'
    text = sse(choice({"role": "assistant", "content": ""}), choice({"content": "Привет, "}),
               choice({"content": "мир."}), choice({}, "stop"), {"choices": [], "usage": {"total_tokens": 3}})
    seeds = {
        "text": text,
        "indexed_calls": sse(choice({"tool_calls": [call("", "a", index=0)]}),
                             choice({"tool_calls": [{"index": 0, "function": {"arguments": look}}]}),
                             choice({"tool_calls": [call(follow, "b", index=1)]}), choice({}, "tool_calls")),
        "no_index": sse(choice({"tool_calls": [call(look, "a"), call(follow, "b")]}), choice({}, "stop")),
        "index_zero": sse(choice({"tool_calls": [call(look, "a", index=0)]}),
                          choice({"tool_calls": [call(follow, "b", index=0)]}), choice({}, "tool_calls")),
        "new_id_each_piece": sse(choice({"tool_calls": [call("", "a", index=0)]}),
                                 choice({"tool_calls": [call(look[:9], "x", "", 0)]}),
                                 choice({"tool_calls": [call(look[9:], "y", "", 0)]}), choice({}, "tool_calls")),
        "error_field": sse(choice({"content": "Прив"}), done=False) +
                       b'error: {"code":500,"message":"context size","type":"server_error"}\n\ndata: [DONE]\n\n',
        "typed_parts": sse(choice({"content": [{"type": "thinking", "thinking": [{"type": "text", "text": "хм"}]}]}),
                           choice({"content": [{"type": "text", "text": "Да."}], "reasoning_content": "x"}, "length")),
        "crlf_comments": b": keep-alive\r\n\r\n" + sse(choice({"content": "a"}), choice({}, "stop"), end=b"\r\n\r\n"),
        "event_error": b"event: error\ndata: {\"message\":\"busy\"}\n\n",
        "long_line": b"data: " + b"x" * 600 + b"\n\n",
    }
    out = {}
    for name, body in seeds.items():
        out[name] = b"\x00" + body
        out[name + "_cut"] = b"\x03" + bytes([0, 7, 0, 40, 1, 3]) + body
    return out


# ---- archive

def zip_bytes(entries, compression=zipfile.ZIP_DEFLATED):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w", compression) as z:
        for entry in entries:
            name, data = entry[0], entry[1]
            info = zipfile.ZipInfo(name)
            info.compress_type = compression
            if len(entry) > 2:
                info.create_system, info.external_attr = entry[2]
            else:
                info.create_system, info.external_attr = 3, 0o100644 << 16
            z.writestr(info, data)
    return out.getvalue()


def archive_seeds():
    full = [("tamiro-native-linux", b"\x7fELF binary"),
            ("addon/behavior_pack/manifest.json", b'{"format_version":2}'),
            ("addon/resource_pack/manifest.json", b'{"format_version":2}'),
            ("addon/behavior_pack/scripts/main.js", b"export {};\n" * 20),
            ("README.md", b"read me\n")]
    with_dir = [("addon/", b"", (3, 0o040755 << 16))] + full
    bad_crc = bytearray(zip_bytes(full, zipfile.ZIP_STORED))
    bad_crc[30 + len(full[0][0])] ^= 0xFF  # the first byte of the first entry's stored data
    return {
        "full": zip_bytes(full),
        "stored": zip_bytes(full, zipfile.ZIP_STORED),
        "directory_entry": zip_bytes(with_dir),
        "dos_directory": zip_bytes([("addon/x/", b"", (0, 0x10))] + full),
        "traversal": zip_bytes([("../escape", b"x")] + full),
        "absolute": zip_bytes([("/tmp/escape", b"x")]),
        "symlink": zip_bytes([("addon/behavior_pack/link", b"../../..", (3, 0o120777 << 16))]),
        "case_duplicate": zip_bytes(full + [("readme.md", b"x"), ("README.MD", b"y")]),
        "missing": zip_bytes(full[1:]),
        "bad_crc": bytes(bad_crc),
        "empty_zip": zip_bytes([]),
        "not_zip": b"PK\x03\x04 not really",
    }


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = sys.argv[1]
    packets = packet_seeds()
    targets = {
        "json": json_seeds(),
        "packet_plain": packets,
        "packet_encrypted": {name: encrypt(p) for name, p in packets.items()},
        "addressing": addressing_seeds(),
        "wake_word": wake_seeds(),
        "history": history_seeds(),
        "release": release_seeds(),
        "archive": archive_seeds(),
        "stream_reply": stream_reply_seeds(),
    }
    for target, seeds in targets.items():
        folder = os.path.join(out, target)
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for name, data in seeds.items():
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data)
    print(f"seeds for {len(targets)} targets in {out}")


if __name__ == "__main__":
    main()
