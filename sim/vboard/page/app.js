// The board's page: one WebSocket to vboard (the README's "The channel"), plain DOM and a canvas.
'use strict';

const NS = 1e9;  // board times on the channel are integers of nanoseconds
const MAX_CHANGES = 200000;
const MAX_BYTES = 100000;
const MAX_TRACE = 20000;
const SHOWN_TRACE = 2000;

const state = {
  hello: null, status: null, connected: false,
  values: new Map(),            // register address -> value
  signals: {PA2: [], PA3: [], PA5: []},  // [t, level]
  bytes: [],                    // {d, t, end, b, framing, noise}
  trace: [],
  traceMissed: 0,
  missed: 0,
  ledLatencies: [],             // wall ms from each LED change's due time to its arrival
  errors: [],
  nextId: 1, pending: new Map(),
};
window.vboard = state;  // for scripts and tests in the browser

const $ = (id) => document.getElementById(id);
const fmtTime = (t) => (t / NS).toFixed(6) + ' s';
const hex32 = (v) => '0x' + (v >>> 0).toString(16).toUpperCase().padStart(8, '0');
const hex2 = (v) => v.toString(16).toUpperCase().padStart(2, '0');

// ---- channel ----

let ws = null;
function connect() {
  ws = new WebSocket(`ws://${location.host}/ws`);
  ws.onopen = () => { state.connected = true; setConn('connected', true); };
  ws.onclose = () => {
    state.connected = false;
    setConn('disconnected: vboard has stopped or restarted; retrying', false);
    for (const [, p] of state.pending) p.reject(new Error('disconnected'));
    state.pending.clear();
    setTimeout(connect, 1000);
  };
  ws.onmessage = (e) => handle(JSON.parse(e.data));
}

function setConn(text, good) {
  const c = $('conn');
  c.textContent = text;
  c.className = good ? 'good' : 'bad';
}

function request(op, args = {}) {
  return new Promise((resolve, reject) => {
    if (!ws || ws.readyState !== WebSocket.OPEN) {
      reject(new Error('not connected'));
      return;
    }
    const id = state.nextId++;
    state.pending.set(id, {resolve, reject});
    ws.send(JSON.stringify(Object.assign({op, id}, args)));
  });
}

function handle(m) {
  switch (m.type) {
    case 'hello': onHello(m); break;
    case 'status': onStatus(m); break;
    case 'events': onEvents(m); break;
    case 'trace':
      if (m.missed) {
        state.traceMissed += m.missed;
        result(`${state.traceMissed} register accesses not logged (the board ran too far ahead)`);
      }
      onTrace(m.lines);
      break;
    case 'missed':
      state.missed += m.count;
      $('missed').textContent = `${state.missed} messages missed (the page fell behind)`;
      break;
    case 'reply':
    case 'error': {
      const p = state.pending.get(m.id);
      if (p) {
        state.pending.delete(m.id);
        if (m.type === 'reply') p.resolve(m); else p.reject(new Error(m.message));
      } else if (m.type === 'error') {
        state.errors.push(m.message);
      }
      break;
    }
  }
}

// ---- board and clocks ----

function onHello(m) {
  state.hello = m;
  $('cpu').textContent = m.description;
  // A core that cannot be reset says why on the button itself.
  $('reset').disabled = Boolean(m.reset_refused);
  $('reset').title = m.reset_refused || 'system reset: the firmware starts again';
  buildRegisters(m.peripherals);
}

function onStatus(m) {
  const first = state.status === null;
  state.status = m;
  $('board-time').textContent = fmtTime(m.time);
  $('speed').textContent = m.speed === 0 ? 'max' : (m.speed === 1 ? 'realtime' : m.speed + 'x');
  $('lag').textContent = m.paused ? 'paused' : (m.speed === 0 ? '- (unpaced)' : (m.lag * 1000).toFixed(1) + ' ms');
  $('rtc').textContent = `${m.rtc.date} ${m.rtc.time}  (${hex32(m.rtc.tr)}, ${hex32(m.rtc.dr)})`;
  $('counter').textContent = m.counter === null ? '-' : String(m.counter);
  $('warnings').textContent = `${m.warnings}, ${m.resets}` + (m.halted ? `  stopped in ${m.halted}` : '');
  $('pause').textContent = m.paused ? 'Resume' : 'Pause';
  setLed(m.led);
  for (const [addr, v] of m.registers) setRegister(addr, v, !first);
  for (const el of document.querySelectorAll('.periph')) {
    el.querySelector('.off').textContent = m.clocked.includes(el.dataset.name) ? '' : ' (clock off)';
  }
  if (state.analyser.live) drawSoon();
}

function setLed(on) {
  $('led').className = 'led ' + (on ? 'on' : 'off');
  $('led-text').textContent = on ? 'on' : 'off';
}

function onEvents(m) {
  const arrived = Date.now();
  for (const [t, name, level] of m.signals) {
    const list = state.signals[name];
    list.push([t, level]);
    if (list.length > MAX_CHANGES) list.splice(0, list.length - MAX_CHANGES);
    if (name === 'PA5') {
      setLed(level);
      if (m.due !== null && t <= m.due) {
        // When the wall clock reached the change's board time, and how far the board
        // itself was behind the wall clock then (a loaded host's share of the delay).
        const wallOfChange = m.wall - (m.due - t) / 1e6 / m.factor;
        const boardLag = Math.max(0, (m.due - m.time) / 1e6 / m.factor);
        state.ledLatencies.push({ms: arrived - wallOfChange, boardLag});
      }
    }
  }
  for (const b of m.bytes) addByte(b);
  if (state.bytes.length > MAX_BYTES) state.bytes.splice(0, state.bytes.length - MAX_BYTES);
  for (const n of m.notices) addNotice(n);
  drawSoon();
}

function addNotice(n) {
  const li = document.createElement('li');
  li.textContent = `[${fmtTime(n.t)}] ${n.text}`;
  const ul = $('notices');
  ul.appendChild(li);
  while (ul.children.length > 200) ul.removeChild(ul.firstChild);
  ul.scrollTop = ul.scrollHeight;
}

// ---- serial monitor ----

let lastMessage = null;  // {d, end, el, bytes}
function printable(b) {
  if (b === 0) return '\\0';
  if (b === 13) return '\\r';
  if (b === 10) return '\\n';
  if (b < 32 || b > 126) return '\\x' + hex2(b);
  return String.fromCharCode(b);
}

function renderMessage(msg) {
  const hex = $('show-hex').checked;
  const body = msg.bytes.map((b) => (hex ? hex2(b.b) : printable(b.b))).join(hex ? ' ' : '');
  const errs = msg.bytes.filter((b) => b.framing || b.noise).length;
  msg.text.textContent = body + (errs ? `  [${errs} with line errors]` : '');
  msg.text.className = errs ? 'err' : msg.d;
}

function addByte(b) {
  state.bytes.push(b);
  const mon = $('monitor');
  // A message: bytes in one direction with less than a millisecond between them.
  if (!lastMessage || lastMessage.d !== b.d || b.t - lastMessage.end > 1e6) {
    const line = document.createElement('div');
    const t = document.createElement('span');
    t.className = 't';
    t.textContent = `[${fmtTime(b.t)}] ${b.d === 'in' ? 'to the board  ' : 'from the board'} `;
    const text = document.createElement('span');
    line.appendChild(t);
    line.appendChild(text);
    mon.appendChild(line);
    while (mon.children.length > 1000) mon.removeChild(mon.firstChild);
    lastMessage = {d: b.d, end: b.end, bytes: [], text};
    line.message = lastMessage;
  }
  lastMessage.bytes.push(b);
  lastMessage.end = b.end;
  renderMessage(lastMessage);
  mon.scrollTop = mon.scrollHeight;
}

const ENDINGS = {nul: [0], none: [], cr: [13], lf: [10]};
function textBytes(text) {
  const out = [];
  for (const ch of text) out.push(ch.charCodeAt(0) & 0xFF);
  return out;
}

function sendBytes(bytes) {
  return request('send', {bytes}).then(
    (r) => result(`sent ${r.bytes} bytes at ${fmtTime(r.starts)}`),
    (e) => result('not sent: ' + e.message));
}

function pad(n) { return String(n).padStart(2, '0'); }
function hostClockRequest() {
  const d = new Date();
  return `RTC C00,${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())} ` +
         `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

// ---- controls ----

function result(text) { $('result').textContent = text; }

function wireControls() {
  $('send').onclick = () => {
    const bytes = textBytes($('send-text').value).concat(ENDINGS[$('ending').value]);
    if (bytes.length) sendBytes(bytes);
  };
  $('send-text').addEventListener('keydown', (e) => { if (e.key === 'Enter') $('send').click(); });
  $('cmd-set').onclick = () => sendBytes(textBytes(hostClockRequest()).concat([0]));
  $('cmd-rtc').onclick = () => sendBytes(textBytes('RTC C01').concat([0]));
  $('cmd-count').onclick = () => sendBytes(textBytes('RTC C02').concat([0]));
  $('monitor-clear').onclick = () => { $('monitor').textContent = ''; lastMessage = null; };
  $('show-hex').onchange = () => {
    for (const line of $('monitor').children) if (line.message) renderMessage(line.message);
  };
  $('pause').onclick = () => {
    const op = state.status && state.status.paused ? 'resume' : 'pause';
    request(op).then((r) => result(`${op}d at ${fmtTime(r.time)}`), (e) => result(e.message));
  };
  $('advance').onclick = () => request('advance', {seconds: Number($('advance-s').value)}).then(
    (r) => result(`advanced to ${fmtTime(r.time)}`), (e) => result(e.message));
  $('speed-select').onchange = () => request('speed', {value: $('speed-select').value}).then(
    (r) => result(`speed ${r.speed === 0 ? 'max' : r.speed + 'x'}`), (e) => result(e.message));
  $('reset').onclick = () => request('reset').then(
    (r) => result(`system reset at ${fmtTime(r.time)}: ${r.text}`), (e) => result(e.message));
  for (const b of document.querySelectorAll('.inject')) {
    b.onclick = () => request('inject', {kind: b.dataset.kind}).then(
      (r) => result(`${r.kind} fault on the line at ${fmtTime(r.starts)}`),
      (e) => result(e.message));
  }
  $('trace-on').onchange = setTrace;
  $('trace-periph').onchange = setTrace;
  $('trace-filter').oninput = renderTrace;
  $('trace-clear').onclick = () => { state.trace = []; renderTrace(); };
  $('reg-filter').oninput = filterRegisters;
}

// ---- registers ----

const registerRows = new Map();  // address -> {value, fields, decl}
function buildRegisters(peripherals) {
  const root = $('registers');
  root.textContent = '';
  registerRows.clear();
  for (const p of peripherals) {
    const box = document.createElement('div');
    box.className = 'periph';
    box.dataset.name = p.name;
    const h = document.createElement('h4');
    h.textContent = `${p.name} @ ${hex32(p.base)}`;
    const off = document.createElement('span');
    off.className = 'off';
    h.appendChild(off);
    box.appendChild(h);
    const table = document.createElement('table');
    for (const r of p.registers) {
      const tr = document.createElement('tr');
      tr.dataset.name = `${p.name} ${r.name}`;
      const cells = [r.name, hex32(p.base + r.offset), '-', ''];
      const tds = cells.map((c) => { const td = document.createElement('td'); td.textContent = c; tr.appendChild(td); return td; });
      tds[3].className = 'fields';
      table.appendChild(tr);
      registerRows.set(p.base + r.offset, {value: tds[2], fields: tds[3], decl: r, row: tr});
    }
    box.appendChild(table);
    root.appendChild(box);
  }
  for (const [addr, v] of state.values) setRegister(addr, v, false);
  filterRegisters();
}

function fieldsText(decl, v) {
  return decl.fields.map(([name, lsb, width]) => {
    const f = width >= 32 ? v >>> 0 : (v >>> lsb) & ((1 << width) - 1);
    return width === 1 ? `${name}=${f}` : `${name}=0x${f.toString(16).toUpperCase()}`;
  }).join(' ');
}

function setRegister(addr, v, highlight) {
  const old = state.values.get(addr);
  state.values.set(addr, v);
  const row = registerRows.get(addr);
  if (!row) return;
  row.value.textContent = hex32(v);
  row.fields.textContent = fieldsText(row.decl, v);
  if (highlight && old !== undefined && old !== v) {
    row.value.classList.add('changed');
    clearTimeout(row.timer);
    row.timer = setTimeout(() => row.value.classList.remove('changed'), 1500);
  }
}

function filterRegisters() {
  const f = $('reg-filter').value.trim().toLowerCase();
  for (const box of document.querySelectorAll('.periph')) {
    let any = false;
    for (const tr of box.querySelectorAll('tr')) {
      const show = !f || tr.dataset.name.toLowerCase().includes(f);
      tr.style.display = show ? '' : 'none';
      any = any || show;
    }
    box.style.display = any ? '' : 'none';
  }
}

// ---- register access log ----

function setTrace() {
  const names = $('trace-periph').value.split(',').map((s) => s.trim()).filter((s) => s);
  const args = {on: $('trace-on').checked};
  if (names.length) args.peripherals = names;
  request('trace', args).then((r) => result(r.on ? 'logging register accesses' : 'log off'),
    (e) => { $('trace-on').checked = false; result(e.message); });
}

function traceText(l) {
  const pc = l.pc ? hex32(l.pc) : '-';
  return `[${fmtTime(l.t)}] ${pc} ${l.w ? 'W' : 'R'} ${l.p} ${l.r} ${hex32(l.v)}${l.c ? ' ' + l.c : ''}`;
}

let traceDirty = false;
function onTrace(lines) {
  for (const l of lines) state.trace.push(l);
  if (state.trace.length > MAX_TRACE) state.trace.splice(0, state.trace.length - MAX_TRACE);
  if (!traceDirty) { traceDirty = true; requestAnimationFrame(renderTrace); }
}

function renderTrace() {
  traceDirty = false;
  const f = $('trace-filter').value.trim().toLowerCase();
  const shown = [];
  for (let i = state.trace.length - 1; i >= 0 && shown.length < SHOWN_TRACE; --i) {
    const text = traceText(state.trace[i]);
    if (!f || text.toLowerCase().includes(f)) shown.push(text);
  }
  const el = $('trace');
  el.textContent = shown.reverse().join('\n');
  el.scrollTop = el.scrollHeight;
}

// ---- logic analyser ----

state.analyser = {live: true, end: 0, span: 5 * NS, a: null, b: null};
const TRACES = [
  {name: 'PA2', label: 'PA2 TX', idle: 1, dir: 'out'},
  {name: 'PA3', label: 'PA3 RX', idle: 1, dir: 'in'},
  {name: 'PA5', label: 'PA5 LED', idle: 0, dir: null},
];
const LEFT = 70;

let drawPending = false;
function drawSoon() {
  if (!drawPending) { drawPending = true; requestAnimationFrame(draw); }
}

function windowNow() {
  const an = state.analyser;
  if (an.live && state.status) an.end = state.status.time;
  return [an.end - an.span, an.end];
}

// Index of the first change at or after t.
function firstAtOrAfter(list, t) {
  let lo = 0, hi = list.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (list[mid][0] < t) lo = mid + 1; else hi = mid; }
  return lo;
}

function levelBefore(trace, list, i) {
  return i > 0 ? list[i - 1][1] : (list.length ? 1 - list[0][1] : trace.idle);
}

function draw() {
  drawPending = false;
  const canvas = $('analyser');
  const w = canvas.clientWidth;
  if (canvas.width !== w) canvas.width = w;
  const h = canvas.height;
  const g = canvas.getContext('2d');
  const [t0, t1] = windowNow();
  const x = (t) => LEFT + (t - t0) / (t1 - t0) * (w - LEFT - 4);
  g.fillStyle = '#0d1117';
  g.fillRect(0, 0, w, h);
  g.font = '11px monospace';
  const rowH = h / TRACES.length;
  TRACES.forEach((tr, k) => {
    const top = k * rowH + 22, bottom = (k + 1) * rowH - 8;
    g.fillStyle = '#aab';
    g.fillText(tr.label, 4, (top + bottom) / 2 + 4);
    const list = state.signals[tr.name];
    let i = firstAtOrAfter(list, t0);
    let level = levelBefore(tr, list, i);
    g.strokeStyle = tr.name === 'PA5' ? '#4f4' : '#4cf';
    g.beginPath();
    let px = LEFT;
    g.moveTo(px, level ? top : bottom);
    for (; i < list.length && list[i][0] <= t1; ++i) {
      px = x(list[i][0]);
      g.lineTo(px, level ? top : bottom);
      level = list[i][1];
      g.lineTo(px, level ? top : bottom);
    }
    g.lineTo(w - 4, level ? top : bottom);
    g.stroke();
    if (tr.dir) drawBytes(g, tr.dir, t0, t1, x, top - 18);
  });
  const an = state.analyser;
  let text = `${fmtTime(t0)} .. ${fmtTime(t1)}`;
  for (const [c, color] of [[an.a, '#fd4'], [an.b, '#f6f']]) {
    if (c === null) continue;
    g.strokeStyle = color;
    g.beginPath(); g.moveTo(x(c), 0); g.lineTo(x(c), h); g.stroke();
  }
  if (an.a !== null) text += `   A ${fmtTime(an.a)}`;
  if (an.b !== null) text += `   B ${fmtTime(an.b)}`;
  if (an.a !== null && an.b !== null) text += `   B-A ${((an.b - an.a) / 1e6).toFixed(3)} ms`;
  $('cursors').textContent = text;
  $('la-live').textContent = an.live ? 'Live (on)' : 'Live';
}

// The UART bytes the analyser shows above a line in [t0, t1]: from the channel's receivers,
// which sample the line as a UART does.
function decoded(dir, t0, t1) {
  const bytes = state.bytes;
  let lo = 0, hi = bytes.length;
  while (lo < hi) { const mid = (lo + hi) >> 1; if (bytes[mid].end < t0) lo = mid + 1; else hi = mid; }
  const out = [];
  for (let i = lo; i < bytes.length && bytes[i].t <= t1; ++i) {
    if (bytes[i].d === dir) out.push(bytes[i]);
  }
  return out;
}
window.vboardDecoded = decoded;

function drawBytes(g, dir, t0, t1, x, y) {
  for (const b of decoded(dir, t0, t1)) {
    const xa = x(b.t), xb = x(b.end);
    if (xb - xa < 2) continue;
    g.strokeStyle = b.framing || b.noise ? '#f66' : '#888';
    g.strokeRect(xa, y, xb - xa, 14);
    if (xb - xa > 14) {
      g.fillStyle = '#eee';
      g.fillText(printable(b.b), xa + 2, y + 11);
    }
  }
}

function wireAnalyser() {
  const canvas = $('analyser');
  const an = state.analyser;
  const timeAt = (ev) => {
    const [t0, t1] = windowNow();
    const r = canvas.getBoundingClientRect();
    return Math.round(t0 + (ev.clientX - r.left - LEFT) / (r.width - LEFT - 4) * (t1 - t0));
  };
  let drag = null;
  canvas.onmousedown = (ev) => { drag = {x: ev.clientX, end: an.end, moved: false}; };
  canvas.onmousemove = (ev) => {
    if (!drag) return;
    const dx = ev.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (!drag.moved) return;
    an.live = false;
    an.end = drag.end - dx / (canvas.getBoundingClientRect().width - LEFT) * an.span;
    drawSoon();
  };
  canvas.onmouseup = (ev) => {
    if (drag && !drag.moved) {
      if (ev.shiftKey) an.b = timeAt(ev); else an.a = timeAt(ev);
    }
    drag = null;
    drawSoon();
  };
  canvas.onwheel = (ev) => {
    ev.preventDefault();
    zoom(ev.deltaY > 0 ? 1.25 : 0.8, timeAt(ev));
  };
  $('la-live').onclick = () => { an.live = !an.live; drawSoon(); };
  $('la-zoom-in').onclick = () => zoom(0.5);
  $('la-zoom-out').onclick = () => zoom(2);
  $('la-span').onchange = () => { an.span = Number($('la-span').value) * NS; drawSoon(); };
  $('la-vcd').onclick = exportVcd;
}

function zoom(factor, at) {
  const an = state.analyser;
  const [t0, t1] = windowNow();
  const center = at === undefined ? (t0 + t1) / 2 : at;
  const span = Math.max(10000, Math.min(3600 * NS, an.span * factor));
  if (at !== undefined || !an.live) {
    an.live = false;
    an.end = center + (t1 - center) * span / an.span;
  }
  an.span = span;
  drawSoon();
}

// The shown window as a value-change dump, in board time (ns).
function vcdText() {
  const [t0, t1] = windowNow().map(Math.round);
  const ids = {PA5: '!', PA2: '"', PA3: '#'};
  let out = '$date vboard page $end\n$timescale 1ns $end\n$scope module board $end\n';
  for (const name of ['PA5', 'PA2', 'PA3']) out += `$var wire 1 ${ids[name]} ${name} $end\n`;
  out += '$upscope $end\n$enddefinitions $end\n';
  const changes = [];
  let initial = `#${t0}\n$dumpvars\n`;
  for (const tr of TRACES) {
    const list = state.signals[tr.name];
    const i = firstAtOrAfter(list, t0);
    initial += `${levelBefore(tr, list, i)}${ids[tr.name]}\n`;
    for (let j = i; j < list.length && list[j][0] <= t1; ++j) changes.push([list[j][0], list[j][1], ids[tr.name]]);
  }
  out += initial + '$end\n';
  changes.sort((p, q) => p[0] - q[0]);
  let last = null;
  for (const [t, level, id] of changes) {
    if (t !== last) { out += `#${t}\n`; last = t; }
    out += `${level}${id}\n`;
  }
  return out + `#${t1}\n`;
}
window.vboardVcd = vcdText;

function exportVcd() {
  const blob = new Blob([vcdText()], {type: 'text/plain'});
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = 'vboard-window.vcd';
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

wireControls();
wireAnalyser();
connect();
setInterval(() => { if (state.analyser.live) drawSoon(); }, 100);
