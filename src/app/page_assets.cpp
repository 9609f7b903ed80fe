/*
 * Holds the status page as three string literals built into the program: markup, script and style
 * sheet. They are tied together by plain names: the script finds elements by the ids in the markup
 * and creates others with classes that the style sheet has rules for, so a rename has to be made
 * in each literal that uses the name. Live data arrives through the script, which listens on
 * /events, reads /settings and posts to /check and /settings. The returned views point at literals
 * with static storage, so they stay valid as long as the program runs.
 */
#include "app/page_assets.hpp"

namespace tamiro::page {

// The skeleton the script fills in: the dashes, "not checked" and the empty-list lines stand until
// events replace them. The text is returned with `{{token}}` still in it, so whoever serves the
// page has to put the token there first; the script copies that meta content into the
// X-Tamiro-Token header of each post. The style sheet and script are fetched from /page.css and
// /page.js, which therefore must be served under exactly these paths, beside /events, /settings
// and /check.
std::string_view html() {
  // `defer` makes the script run after the document is parsed; without it the lookups of
  // `check-run` and `settings` would find null and the script would stop there. The three service
  // ids are built at run time as "check-" plus the event's service name, so a search for the full
  // id finds no use in the script, and a service without a matching element is skipped silently.
  // The `empty` class marks the placeholder items that the first real entry removes.
  // `settings-rows` starts without rows because loadSettings builds them from the reply.
  return R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="tamiro-token" content="{{token}}">
<title>Tamiro</title>
<link rel="stylesheet" href="/page.css">
<script src="/page.js" defer></script>
</head>
<body>
<header>
  <h1>Tamiro</h1>
  <span id="version" class="muted"></span>
  <span id="feed" class="pill off">connecting…</span>
</header>
<main>
<section class="cards">
  <div class="card" id="game-card">
    <h2>Game</h2>
    <dl>
      <dt>Connected</dt><dd id="game-connected">no</dd>
      <dt>Player</dt><dd id="game-player">—</dd>
      <dt>World</dt><dd id="game-world">—</dd>
      <dt>Since</dt><dd id="game-since">—</dd>
      <dt>Encrypted</dt><dd id="game-encrypted">—</dd>
    </dl>
  </div>
  <div class="card" id="voice-card">
    <h2>Voice</h2>
    <dl>
      <dt>Microphone</dt><dd id="mic-mode">—</dd>
      <dt>State</dt><dd id="mic-state">—</dd>
      <dt>Push-to-talk key</dt><dd id="ptt-state">—</dd>
      <dt>Spoken answers</dt><dd id="voice-on">—</dd>
      <dt>Streaming</dt><dd id="streaming-on">—</dd>
      <dt>Update staged</dt><dd id="update-staged">—</dd>
    </dl>
  </div>
  <div class="card" id="check-card">
    <h2>Services</h2>
    <dl>
      <dt>Chat</dt><dd id="check-chat">not checked</dd>
      <dt>Synthesis</dt><dd id="check-synthesis">not checked</dd>
      <dt>Recognition</dt><dd id="check-recognition">not checked</dd>
    </dl>
    <button id="check-run" type="button">Check the services</button>
  </div>
</section>
<section>
  <h2>Conversation</h2>
  <ol id="conversation"><li class="muted empty">Nothing yet in this run.</li></ol>
</section>
<section>
  <h2>Errors the player saw</h2>
  <ol id="errors"><li class="muted empty">None.</li></ol>
</section>
<section>
  <h2>Settings</h2>
  <p class="muted">Saved to the configuration file. Keys are never shown: type a new one to replace it.</p>
  <form id="settings">
    <table><thead><tr><th>Key</th><th>Setting</th><th>Value</th><th></th></tr></thead><tbody id="settings-rows"></tbody></table>
    <p><button id="settings-save" type="submit">Save</button> <span id="settings-status" role="status"></span></p>
  </form>
</section>
</main>
</body>
</html>
)html";
}

// On load the script opens the event stream and fetches the settings. Each message is JSON routed
// by `kind`: those starting with "check." update the services card, the rest go to the handler of
// the same name, and a kind without one is ignored. Events about one question share an id, and
// card(id) creates its list item at first use, so an action or answer that comes before its
// question still lands in the right item. A `settings` event fetches the form again and rebuilds
// its rows, which replaces whatever was typed but not saved.
std::string_view script() {
  // Event text is set through textContent, so markup in a chat line shows as plain characters. On
  // a reconnect the `questions` map must be emptied together with the list: otherwise card() would
  // return items no longer in the page and the replayed run would stay invisible. Timings below
  // zero are left out: world_ms 12.6 with first_text_ms -1 gives "world 13 ms". Saving sends only
  // the values that differ, and a secret only when something was typed. A `whole` field sends "12"
  // as a number but "12a" as text, leaving the refusal to the service, whose errors are shown by
  // key.
  return R"js('use strict';
(() => {
  const token = document.querySelector('meta[name="tamiro-token"]').content;
  const $ = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  const clock = (t) => new Date(t).toLocaleTimeString();
  const yes = (b) => (b ? 'yes' : 'no');
  const on = (b) => (b ? 'on' : 'off');

  const questions = new Map();
  const clearEmpty = (list) => list.querySelectorAll('.empty').forEach((e) => e.remove());

  function card(id) {
    let c = questions.get(id);
    if (!c) {
      c = el('li', 'question');
      c.append(el('div', 'q-head', 'answer'));
      c.body = el('div', 'q-body');
      c.append(c.body);
      questions.set(id, c);
      clearEmpty($('conversation'));
      $('conversation').append(c);
    }
    return c;
  }

  function timings(e) {
    const parts = [['world', e.world_ms], ['model to first text', e.first_text_ms], ['model to end', e.model_ms],
                   ['synthesis', e.synthesis_ms], ['first sound', e.first_sound_ms]];
    return parts.filter(([, v]) => v >= 0).map(([n, v]) => `${n} ${Math.round(v)} ms`).join(' · ');
  }

  const handlers = {
    game(e) {
      $('game-connected').textContent = e.connected ? 'yes' : 'no';
      $('game-connected').className = e.connected ? 'good' : 'bad';
      $('game-player').textContent = e.player || '—';
      $('game-since').textContent = e.connected ? clock(e.since) : '—';
      $('game-encrypted').textContent = e.connected ? yes(e.encrypted) : '—';
      if (!e.connected) $('game-world').textContent = '—';
    },
    world(e) { $('game-world').textContent = e.id; },
    service(e) {
      $('version').textContent = 'version ' + e.version;
      $('voice-on').textContent = on(e.voice);
      $('streaming-on').textContent = on(e.streaming);
      $('mic-mode').textContent = e.mic_mode;
      $('update-staged').textContent = e.update || 'none';
    },
    mic(e) { $('mic-mode').textContent = e.mode; $('mic-state').textContent = e.state; },
    ptt(e) { $('ptt-state').textContent = e.down ? 'down' : 'up'; },
    question(e) {
      const c = card(e.id);
      c.querySelector('.q-head').textContent = '';
      c.querySelector('.q-head').append(el('span', 'when', clock(e.t)), el('span', 'road', e.road),
                                         el('span', 'q-text', e.text));
      if (e.dropped) c.body.append(el('div', 'bad', 'dropped: the queue was full'));
    },
    heard(e) {
      clearEmpty($('conversation'));
      const li = el('li', 'heard');
      li.append(el('span', 'when', clock(e.t)), el('span', 'road', 'heard'), el('span', '', e.text || '(nothing)'));
      if (!e.addressed) li.append(el('span', 'muted', ' (not addressed to the companion)'));
      $('conversation').append(li);
    },
    action(e) {
      const d = el('div', 'action');
      d.append(el('span', 'label', 'action'), el('code', 'op', e.op), el('code', 'args', e.args),
               el('span', 'arrow', '→'), el('code', 'result', e.result));
      card(e.id).body.append(d);
    },
    told(e) {
      const d = el('div', 'told');
      d.append(el('span', 'label', 'answer'), el('span', 'answer-text', e.text));
      card(e.id).body.append(d);
    },
    answered(e) {
      const c = card(e.id);
      if (!e.ok) c.body.append(el('div', 'bad', 'error: ' + e.error));
      const t = timings(e);
      if (t) c.body.append(el('div', 'timings', t));
    },
    error(e) {
      const list = $('errors');
      clearEmpty(list);
      const li = el('li');
      li.append(el('span', 'when', clock(e.t)), el('span', 'error-text', e.text));
      list.append(li);
    },
    settings() { loadSettings(); },
  };

  function onEvent(e) {
    if (e.kind.startsWith('check.')) {
      const d = $('check-' + e.service);
      if (d) {
        d.textContent = `${e.text} (${clock(e.at)})`;
        d.className = e.ok ? 'good' : 'bad';
      }
      return;
    }
    const h = handlers[e.kind];
    if (h) h(e);
  }

  function connect() {
    const source = new EventSource('/events');
    source.onopen = () => { $('feed').textContent = 'live'; $('feed').className = 'pill on'; };
    source.onerror = () => {
      $('feed').textContent = 'reconnecting…';
      $('feed').className = 'pill off';
      if (source.readyState === EventSource.CONNECTING) {
        // The program sends the whole run again: start from a clean page.
        questions.clear();
        $('conversation').replaceChildren(el('li', 'muted empty', 'Nothing yet in this run.'));
        $('errors').replaceChildren(el('li', 'muted empty', 'None.'));
      }
    };
    source.onmessage = (m) => onEvent(JSON.parse(m.data));
  }

  function post(path, body) {
    return fetch(path, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'X-Tamiro-Token': token},
      body: JSON.stringify(body),
    });
  }

  $('check-run').addEventListener('click', async () => {
    const b = $('check-run');
    b.disabled = true;
    b.textContent = 'Checking…';
    try { await post('/check', {}); } finally { b.disabled = false; b.textContent = 'Check the services'; }
  });

  let shown = [];
  function input(s) {
    let i;
    if (s.kind === 'flag') {
      i = el('input');
      i.type = 'checkbox';
      i.checked = s.value === true;
    } else if (s.kind === 'choice') {
      i = el('select');
      for (const o of ['off', 'ptt', 'wake_word']) i.append(el('option', '', o));
      i.value = s.value;
    } else if (s.kind === 'long_text') {
      i = el('textarea');
      i.rows = 2;
      i.value = s.value ?? '';
    } else {
      i = el('input');
      i.type = s.kind === 'secret' ? 'password' : 'text';
      if (s.kind === 'secret') {
        i.placeholder = s.set ? 'set: type a new one to replace it' : 'not set';
        i.autocomplete = 'off';
      } else {
        i.value = s.value === null || s.value === undefined ? '' : String(s.value);
      }
    }
    i.name = s.key;
    i.id = 'setting-' + s.key;
    return i;
  }

  function valueOf(s, i) {
    if (s.kind === 'flag') return i.checked;
    const v = i.value;
    if (s.kind === 'whole' && /^-?\d+$/.test(v.trim())) return Number(v.trim());
    if (s.kind === 'number' && v.trim() !== '' && Number.isFinite(Number(v))) return Number(v);
    return v;
  }

  async function loadSettings() {
    const r = await fetch('/settings');
    const d = await r.json();
    shown = d.settings;
    const rows = $('settings-rows');
    rows.replaceChildren();
    for (const s of shown) {
      const tr = el('tr');
      tr.id = 'row-' + s.key;
      const note = el('td', 'note');
      note.id = 'error-' + s.key;
      if (s.restart) note.append(el('span', 'muted', 'saved: takes effect after a restart'));
      if (s.key === 'llm_key' && d.env_key) note.append(el('span', 'muted', 'TAMIRO_LLM_KEY is set and wins'));
      const label = el('td', 'label-cell', s.label);
      if (!s.live) label.append(el('span', 'muted', ' (restart)'));
      const cell = el('td');
      cell.append(input(s));
      tr.append(el('td', 'key', s.key), label, cell, note);
      rows.append(tr);
    }
  }

  $('settings').addEventListener('submit', async (ev) => {
    ev.preventDefault();
    const changes = {};
    for (const s of shown) {
      const i = $('setting-' + s.key);
      const v = valueOf(s, i);
      if (s.kind === 'secret') {
        if (v !== '') changes[s.key] = v;
      } else if (v !== s.value) {
        changes[s.key] = v;
      }
    }
    document.querySelectorAll('td.note .error').forEach((e) => e.remove());
    const status = $('settings-status');
    if (Object.keys(changes).length === 0) { status.textContent = 'Nothing changed.'; return; }
    const r = await post('/settings', changes);
    if (!r.ok) {
      // A service started again since this page was loaded has another token.
      status.textContent = `Refused (${r.status}): reload the page.`;
      status.className = 'bad';
      return;
    }
    const d = await r.json();
    if (!d.saved) {
      status.textContent = 'Not saved.';
      status.className = 'bad';
      for (const [key, text] of Object.entries(d.errors)) {
        const where = $('error-' + key) || status;
        where.append(el('span', 'error', key && where === status ? `${key}: ${text}` : text));
      }
      return;
    }
    status.className = 'good';
    status.textContent = d.restart.length ? `Saved. Restart the service for: ${d.restart.join(', ')}.` : 'Saved.';
    await loadSettings();
  });

  connect();
  loadSettings();
})();
)js";
}

// Colours are custom properties on :root, and the dark block redefines the same eight names, so a
// rule written with var() follows the system's scheme without a second copy. A new colour needs a
// value in both blocks, or the dark page keeps the light one. `color-scheme` lets the browser draw
// its own controls and scroll bars to match. Several classes are set from the script as state
// rather than written in the markup: `good` and `bad` for outcomes, `pill on` and `pill off` for
// the event stream.
std::string_view style() {
  // The card grid fits as many columns of at least 260px as the width allows. With the 15px font
  // the gap is 15px, so three cards need 3 * 260 + 2 * 15 = 810px side by side and two need 535px;
  // below that they stack. `auto-fit` collapses unused columns, so three cards still fill a wider
  // page. `overflow-wrap: anywhere` lets long ids and action arguments break instead of widening
  // their column. Spans in a note cell are blocks, so that a restart notice and an error appear on
  // separate lines.
  return R"css(:root { color-scheme: light dark; --bg: #f6f5f2; --card: #fff; --fg: #1d1d1f; --muted: #6e6e73;
  --line: #e2e0da; --good: #1b7f3b; --bad: #b3261e; --accent: #5b3fa6; }
@media (prefers-color-scheme: dark) { :root { --bg: #161618; --card: #202024; --fg: #ececf0; --muted: #9a9aa2;
  --line: #34343a; --good: #5fd68a; --bad: #ff7b72; --accent: #b49cff; } }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, sans-serif; background: var(--bg); color: var(--fg); }
header { display: flex; gap: 1em; align-items: baseline; padding: 0.8em 1.5em; border-bottom: 1px solid var(--line); }
h1 { margin: 0; font-size: 1.4em; color: var(--accent); }
h2 { font-size: 1.05em; margin: 0 0 0.5em; }
main { padding: 1em 1.5em; max-width: 1200px; }
section { margin-bottom: 1.5em; }
.cards { display: grid; grid-template-columns: repeat(auto-fit, minmax(260px, 1fr)); gap: 1em; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 10px; padding: 0.9em 1.1em; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 0.2em 1em; margin: 0 0 0.6em; }
dt { color: var(--muted); }
dd { margin: 0; overflow-wrap: anywhere; }
.muted { color: var(--muted); }
.good { color: var(--good); }
.bad, .error { color: var(--bad); }
.pill { font-size: 0.8em; padding: 0.1em 0.6em; border-radius: 1em; border: 1px solid var(--line); }
.pill.on { color: var(--good); }
.pill.off { color: var(--muted); }
ol { list-style: none; padding: 0; margin: 0; }
#conversation > li, #errors > li { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
  padding: 0.5em 0.8em; margin-bottom: 0.5em; }
.when { color: var(--muted); font-variant-numeric: tabular-nums; margin-right: 0.6em; }
.road, .label { font-size: 0.78em; text-transform: uppercase; letter-spacing: 0.04em; color: var(--accent);
  margin-right: 0.6em; }
.q-text { font-weight: 600; }
.q-body > div { margin: 0.25em 0 0 1em; }
code { font-size: 0.88em; background: color-mix(in srgb, var(--line) 50%, transparent); padding: 0 0.3em;
  border-radius: 4px; overflow-wrap: anywhere; margin-right: 0.3em; }
.arrow { margin: 0 0.4em 0 0.1em; color: var(--muted); }
.timings { font-size: 0.85em; color: var(--muted); }
table { border-collapse: collapse; width: 100%; background: var(--card); border: 1px solid var(--line); }
th, td { text-align: left; padding: 0.35em 0.6em; border-bottom: 1px solid var(--line); vertical-align: top; }
td.key { font-family: ui-monospace, monospace; font-size: 0.9em; }
td.note span { display: block; font-size: 0.88em; }
input[type=text], input[type=password], select, textarea { width: 100%; font: inherit; padding: 0.2em 0.4em;
  background: var(--bg); color: var(--fg); border: 1px solid var(--line); border-radius: 4px; }
button { font: inherit; padding: 0.3em 1em; border-radius: 6px; border: 1px solid var(--accent);
  background: var(--accent); color: #fff; cursor: pointer; }
button:disabled { opacity: 0.6; cursor: default; }
)css";
}

}  // namespace tamiro::page
