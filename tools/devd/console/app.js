'use strict';
// The Quorix console. Every collected value reaches the page as text (textContent, text
// nodes); no markup is ever built from data.

let csrf = '';
const main = document.getElementById('main');

// An element with attributes and children; strings become text nodes.
function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (name === 'onclick') node.addEventListener('click', value);
    else node.setAttribute(name, value);
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

async function api(path, body) {
  const options = body === undefined ? {} : {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-CSRF-Token': csrf },
    body: JSON.stringify(body),
  };
  const response = await fetch(path, options);
  const data = await response.json();
  if (!response.ok) throw new Error(data.error || response.statusText);
  return data;
}

function show(...nodes) {
  main.replaceChildren(...nodes.filter((node) => node !== null && node !== undefined));
}

function failure(error) {
  return el('p', { class: 'error' }, String(error.message || error));
}

// Answers can come back out of order (a live redraw, then a click): only the newest of
// a series is used, so an older answer never draws over a newer one.
function newestOnly() {
  let issued = 0;
  return async (fetching) => {
    const ticket = ++issued;
    let answer;
    try {
      answer = { value: await fetching };
    } catch (error) {
      answer = { error };
    }
    answer.current = ticket === issued;
    return answer;
  };
}

const pageLoad = newestOnly();
const listLoad = newestOnly();

// What a page shows, fetched; null once the failure is shown instead, or when a newer
// page has been asked for meanwhile.
async function loadPage(fetching) {
  const answer = await pageLoad(fetching);
  if (answer.error && answer.current) show(failure(answer.error));
  return answer.current && !answer.error ? answer.value : null;
}

function ms(value) {
  return value === null || value === undefined ? '' : Number(value).toFixed(3) + ' ms';
}

function bytes(value) {
  if (value === null || value === undefined) return '';
  return value >= 1048576 ? (value / 1048576).toFixed(1) + ' MiB' : (value / 1024).toFixed(0) + ' KiB';
}

// A protocol-buffer Duration as decoded: {seconds, nanos}.
function durationMs(duration) {
  if (!duration) return 0;
  return (Number(duration.seconds || 0) * 1000) + Number(duration.nanos || 0) / 1e6;
}

function when(millis) {
  return new Date(Number(millis)).toISOString().replace('T', ' ').replace('Z', '');
}

// Any JSON value as a collapsible tree of text.
function jsonTree(value, label) {
  if (value !== null && typeof value === 'object') {
    const entries = Array.isArray(value) ? value.map((v, i) => [String(i), v]) : Object.entries(value);
    const details = el('details', {}, el('summary', {}, label === undefined ? '' : el('span', { class: 'tree-key' }, label),
      el('span', { class: 'muted' }, Array.isArray(value) ? ` [${entries.length}]` : ` {${entries.length}}`)));
    for (const [key, child] of entries) details.append(jsonTree(child, key));
    return details;
  }
  return el('div', { class: 'leaf' }, label === undefined ? '' : el('span', { class: 'tree-key' }, label + ': '),
    JSON.stringify(value));
}

// ---- Requests ----------------------------------------------------------------

const listState = { filter: {}, page: 1 };

function badges(row) {
  return [
    row.events ? el('span', { class: 'badge events', title: row.rules.join(', ') }, `${row.events} events`) : null,
    row.trace ? el('span', { class: 'badge trace' }, 'trace') : null,
    row.collected ? el('span', { class: 'badge collected' }, 'collected') : null,
    row.sql ? el('span', { class: 'badge sql' }, 'SQL') : null,
  ];
}

function filterForm() {
  const field = (name, label, type) => el('label', {}, label,
    el('input', { name, type: type || 'text', value: listState.filter[name] || '' }));
  const form = el('form', { class: 'filters', id: 'filters' },
    field('url', 'URL contains'), field('status', 'Status', 'number'), field('min_ms', 'Min. duration (ms)', 'number'),
    field('rule', 'Rule'), field('since', 'Since', 'datetime-local'), field('until', 'Until', 'datetime-local'),
    el('button', { type: 'submit' }, 'Filter'));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    listState.filter = Object.fromEntries(new FormData(form).entries());
    listState.page = 1;
    loadRequests();
  });
  return form;
}

function queryString() {
  const parameters = new URLSearchParams();
  for (const [name, value] of Object.entries(listState.filter)) {
    if (!value) continue;
    parameters.set(name, name === 'since' || name === 'until' ? String(new Date(value).getTime()) : value);
  }
  parameters.set('page', listState.page);
  return parameters.toString();
}

function drawCharts(rows) {
  const timed = rows.filter((row) => row.duration_ms !== null).sort((a, b) => a.received_ms - b.received_ms);
  const over = document.getElementById('chart-time');
  const histogram = document.getElementById('chart-histogram');
  if (!window.Dygraph || timed.length < 2 || !over || !histogram) return;
  new Dygraph(over, timed.map((row) => [new Date(row.received_ms), row.duration_ms]),
    { labels: ['Time', 'Duration (ms)'], title: 'Duration over time', drawPoints: true });
  const largest = Math.max(...timed.map((row) => row.duration_ms));
  const width = largest / 10 || 1;
  const counts = new Array(11).fill(0);
  for (const row of timed) counts[Math.min(10, Math.floor(row.duration_ms / width))]++;
  new Dygraph(histogram, counts.map((count, i) => [i * width, count]),
    { labels: ['Duration (ms)', 'Requests'], title: 'Histogram of durations', stepPlot: true, fillGraph: true });
}

async function loadRequests() {
  const body = document.getElementById('requests-body');
  const status = document.getElementById('requests-status');
  if (!body) return;
  const answer = await listLoad(api('/api/requests?' + queryString()));
  if (!answer.current) return;
  if (answer.error) {
    status.replaceChildren(failure(answer.error));
    return;
  }
  const data = answer.value;
  body.replaceChildren(...data.rows.map((row) => el('tr', { 'data-id': String(row.id) },
    el('td', {}, comparePick(row.id)),
    el('td', {}, when(row.received_ms)),
    el('td', {}, row.method),
    el('td', { class: 'url' }, el('a', { href: '#/request/' + Number(row.id) }, row.url || '(no URL)')),
    el('td', { class: 'number' }, row.status === null ? '' : row.status),
    el('td', { class: 'number' }, ms(row.duration_ms)),
    el('td', { class: 'number' }, bytes(row.peak_memory)),
    el('td', {}, row.host),
    el('td', {}, badges(row)))));
  const pages = Math.max(1, Math.ceil(data.total / data.per_page));
  status.replaceChildren(`${data.total} requests, page ${data.page} of ${pages} `,
    el('button', { id: 'previous', onclick: () => { listState.page = Math.max(1, listState.page - 1); loadRequests(); } }, 'Previous'),
    el('button', { id: 'next', onclick: () => { listState.page = Math.min(pages, listState.page + 1); loadRequests(); } }, 'Next'));
  drawCharts(data.rows);
}

// The two requests picked for Compare, kept across reloads of the list.
const picked = [];

function comparePick(id) {
  const box = el('input', { type: 'checkbox', class: 'compare-pick', title: 'compare', 'data-id': String(id) });
  box.checked = picked.includes(id);
  box.addEventListener('change', () => {
    const at = picked.indexOf(id);
    if (box.checked && at < 0) picked.push(id);
    if (!box.checked && at >= 0) picked.splice(at, 1);
    while (picked.length > 2) picked.shift();
    for (const other of document.querySelectorAll('.compare-pick')) other.checked = picked.includes(Number(other.dataset.id));
    document.getElementById('compare-button').disabled = picked.length !== 2;
  });
  return box;
}

function compareButton() {
  const button = el('button', { id: 'compare-button', onclick: () => { location.hash = `#/compare/${picked[0]}/${picked[1]}`; } },
    'Compare the two picked');
  button.disabled = picked.length !== 2;
  return button;
}

function requestsPage() {
  show(filterForm(), compareButton(),
    el('div', { class: 'charts' }, el('div', { class: 'chart', id: 'chart-time' }), el('div', { class: 'chart', id: 'chart-histogram' })),
    el('div', { class: 'pager', id: 'requests-status' }),
    el('table', { id: 'requests' },
      el('thead', {}, el('tr', {}, ['', 'Time', 'Method', 'URL', 'Status', 'Duration', 'Peak memory', 'Host', ''].map((t) => el('th', {}, t)))),
      el('tbody', { id: 'requests-body' })));
  loadRequests();
}

// ---- One request -------------------------------------------------------------

function recordsOf(records, prefix) {
  return records.filter((record) => String(record.type).startsWith(prefix));
}

function eventsSection(records) {
  const events = records.filter((record) => /^MON_/.test(record.type) && record.type !== 'MON_SERVER_VARS');
  if (!events.length) return null;
  return el('section', { id: 'events' }, el('h2', {}, 'Events'), events.map((record) => {
    const payload = record.payload || {};
    return el('div', { class: 'event' },
      el('h3', {}, `${record.type} `, el('span', { class: 'rule' }, payload.rule_name || '')),
      jsonTree(payload, 'details'));
  }));
}

function callLabel(node) {
  const fn = node.function ? (node.function.class ? node.function.class + '::' : '') + (node.function.name || '') : '';
  const what = fn || node.included || node.output || node.message || node.name || '';
  const args = node.arguments ? '(' + node.arguments.map((a) => JSON.stringify(a)).join(', ') + ')' : '';
  const spent = node.end_ms !== undefined && node.ms !== undefined ? `  ${(node.end_ms - node.ms).toFixed(3)} ms` : '';
  const at = node.ms !== undefined ? `+${Number(node.ms).toFixed(3)} ms ` : '';
  return `${at}${node.type} ${what}${args}${spent}`;
}

function traceTree(nodes) {
  return nodes.map((node) => {
    if (!node.children || !node.children.length) return el('div', { class: 'leaf call' }, callLabel(node));
    return el('details', { class: 'call' }, el('summary', {}, callLabel(node)), traceTree(node.children));
  });
}

// A flame graph of the call tree: each call as wide as its time, its callees below it.
function flameGraph(nodes, total) {
  const graph = el('div', { class: 'flame', id: 'flame' });
  let depth = 0;
  const place = (list, level) => {
    for (const node of list) {
      if (node.ms === undefined || node.end_ms === undefined) continue;
      depth = Math.max(depth, level + 1);
      const box = el('div', { title: callLabel(node) }, callLabel(node));
      box.style.left = (100 * node.ms / total) + '%';
      box.style.width = Math.max(0.2, 100 * (node.end_ms - node.ms) / total) + '%';
      box.style.top = (level * 18) + 'px';
      graph.append(box);
      if (node.children) place(node.children, level + 1);
    }
  };
  place(nodes, 0);
  graph.style.height = (depth * 18 + 2) + 'px';
  return graph;
}

function lastMs(nodes) {
  let last = 0;
  for (const node of nodes) {
    last = Math.max(last, node.end_ms || node.ms || 0);
    if (node.children) last = Math.max(last, lastMs(node.children));
  }
  return last;
}

function traceSection(records) {
  const traced = records.find((record) => record.trace);
  if (!traced) return null;
  const trace = traced.trace;
  if (trace.error) return el('section', { id: 'trace' }, el('h2', {}, 'Code trace'), el('p', { class: 'error' }, trace.error));
  const nodes = trace.checkpoints || [];
  const holder = el('div', {});
  const tree = () => holder.replaceChildren(el('div', { id: 'trace-tree' }, traceTree(nodes)));
  const flame = () => holder.replaceChildren(flameGraph(nodes, lastMs(nodes) || 1));
  tree();
  return el('section', { id: 'trace' }, el('h2', {}, 'Code trace'),
    el('div', { class: 'tabs' }, el('button', { id: 'trace-tree-tab', onclick: tree }, 'Call tree'),
      el('button', { id: 'trace-flame-tab', onclick: flame }, 'Flame graph')),
    holder);
}

// Statement text with its values taken out: statements that differ only in values repeat.
function statementShape(sql) {
  return String(sql).replace(/'(?:[^'\\]|\\.|'')*'/g, '?').replace(/"(?:[^"\\]|\\.)*"/g, '?')
    .replace(/\b\d+(?:\.\d+)?\b/g, '?').replace(/\s+/g, ' ').trim().toLowerCase();
}

function sqlSection(records) {
  const queries = recordsOf(records, 'SCRY_SQL_QUERIES').flatMap((r) => (r.payload && r.payload.queries) || []);
  if (!queries.length) return el('p', {}, 'No SQL.');
  const connections = recordsOf(records, 'SCRY_SQL_CONNECTIONS').flatMap((r) => (r.payload && r.payload.connections) || []);
  // A shape run with more than one set of values: an N+1 pattern.
  const shapes = new Map();
  for (const query of queries) {
    if (!query.sql) continue;
    const shape = statementShape(query.sql);
    if (!shapes.has(shape)) shapes.set(shape, { count: 0, texts: new Set() });
    shapes.get(shape).count++;
    shapes.get(shape).texts.add(query.sql);
  }
  const row = (query, index) => {
    const shape = query.sql ? shapes.get(statementShape(query.sql)) : null;
    const repeats = shape && shape.texts.size > 1 ? shape.count : 0;
    return el('tr', { class: repeats > 1 ? 'repeated' : '' },
      el('td', { class: 'number' }, '#' + (index + 1)),
      el('td', {}, query.type || ''),
      el('td', { class: 'number' }, ms(durationMs(query.duration))),
      el('td', { class: 'number' }, query.affected_rows === undefined ? '' : query.affected_rows),
      el('td', {}, query.transaction === undefined ? '' : query.transaction),
      el('td', {}, el('code', {}, query.sql || ''),
        repeats > 1 ? el('span', { class: 'badge repeated', title: 'the same statement with other values: an N+1 pattern' }, ` N+1 ×${repeats}`) : null,
        query.error && query.error.message ? el('div', { class: 'error' }, query.error.message) : null));
  };
  const table = (list) => el('table', {},
    el('thead', {}, el('tr', {}, ['', 'Type', 'Duration', 'Rows', 'Transaction', 'Statement'].map((t) => el('th', {}, t)))),
    el('tbody', {}, list.map(([query, index]) => row(query, index))));
  const indexed = queries.map((query, index) => [query, index]);
  const byConnection = new Map();
  for (const entry of indexed) {
    const id = entry[0].connection;
    if (!byConnection.has(id)) byConnection.set(id, []);
    byConnection.get(id).push(entry);
  }
  const slowest = [...indexed].sort((a, b) => durationMs(b[0].duration) - durationMs(a[0].duration)).slice(0, 5);
  const transactions = recordsOf(records, 'SCRY_SQL_TRANSACTIONS').flatMap((r) => (r.payload && r.payload.transactions) || []);
  return el('div', { id: 'sql' },
    [...byConnection.entries()].map(([id, list]) => {
      const connection = connections.find((c) => c.id === id) || {};
      return el('section', {}, el('h3', {}, `Connection ${id}: ${connection.driver || ''} ${connection.dsn || ''}`), table(list));
    }),
    transactions.length ? el('section', {}, el('h3', {}, 'Transactions'), el('ul', {}, transactions.map((t) =>
      el('li', {}, `${t.id}: ${t.affected_rows} rows, ${ms(durationMs(t.duration))}`)))) : null,
    el('section', { id: 'slowest' }, el('h3', {}, 'Five slowest'), table(slowest)));
}

function functionsSection(records) {
  const functions = recordsOf(records, 'SCRY_FUNCTIONS').flatMap((r) => (r.payload && r.payload.functions) || []);
  const columns = [
    ['Function', (f) => f.name || ''], ['Calls', (f) => Number(f.call_count || 0)],
    ['Inclusive', (f) => durationMs(f.duration_inclusive)], ['Exclusive', (f) => durationMs(f.duration_exclusive)],
  ];
  let order = 2;
  const body = el('tbody', {});
  const fill = () => {
    const sorted = [...functions].sort((a, b) => order === 0 ? columns[0][1](a).localeCompare(columns[0][1](b)) : columns[order][1](b) - columns[order][1](a));
    body.replaceChildren(...sorted.map((f) => el('tr', {}, el('td', {}, f.name || ''), el('td', { class: 'number' }, columns[1][1](f)),
      el('td', { class: 'number' }, ms(columns[2][1](f))), el('td', { class: 'number' }, ms(columns[3][1](f))))));
  };
  fill();
  return el('table', { id: 'functions' }, el('thead', {}, el('tr', {}, columns.map(([label], i) =>
    el('th', { class: 'sortable' + (i ? ' number' : ''), onclick: () => { order = i; fill(); } }, label)))), body);
}

function scrySection(detail) {
  const records = detail.records;
  if (!detail.summary.collected) return null;
  const panes = {
    Overview: () => el('pre', { id: 'scry-text' }, detail.scry_text || ''),
    SQL: () => sqlSection(records),
    Functions: () => functionsSection(records),
    Errors: () => el('div', {}, recordsOf(records, 'SCRY_ERROR').map((r) => jsonTree(r.payload, (r.payload && r.payload.message) || 'error'))),
    Plugins: () => el('div', {}, recordsOf(records, 'SCRY_STORAGE').map((r) => jsonTree(r.payload, 'storage'))),
    Records: () => el('div', {}, records.map((r) => jsonTree(r, r.type))),
  };
  const holder = el('div', {});
  const open = (name) => holder.replaceChildren(panes[name]());
  open('Overview');
  return el('section', { id: 'scry' }, el('h2', {}, 'Collected'),
    el('div', { class: 'tabs' }, Object.keys(panes).map((name) => el('button', { id: 'scry-tab-' + name, onclick: () => open(name) }, name))),
    holder);
}

async function requestPage(id) {
  const detail = await loadPage(api('/api/requests/' + Number(id)));
  if (!detail) return;
  const s = detail.summary;
  const previous = el('p', { id: 'compare-previous' });
  show(el('h1', { id: 'request-title' }, `${s.method} `, el('span', { class: 'url' }, s.url)),
    el('p', {}, `${when(s.received_ms)} · status ${s.status === null ? '?' : s.status} · ${ms(s.duration_ms)} · peak ${bytes(s.peak_memory)} · ${s.host} `, badges(s)),
    previous,
    eventsSection(detail.records), traceSection(detail.records), scrySection(detail),
    detail.summary.collected ? null : el('section', {}, el('h2', {}, 'Records'), detail.records.map((r) => jsonTree(r, r.type))));
  linkPreviousOfUrl(s, previous);
}

// A link to Compare with the latest earlier request of the same URL, when there is one.
async function linkPreviousOfUrl(summary, holder) {
  if (!summary.url) return;
  try {
    const data = await api('/api/requests?' + new URLSearchParams({ url: summary.url, per_page: '200' }));
    const earlier = data.rows.find((row) => row.url === summary.url && row.id < summary.id);
    if (earlier) holder.replaceChildren(el('a', { id: 'compare-link', href: `#/compare/${Number(earlier.id)}/${Number(summary.id)}` }, 'Compare with the previous request of this URL'));
  } catch (error) {
    holder.replaceChildren(failure(error));
  }
}

// ---- Collect -----------------------------------------------------------------

function collectPage() {
  const url = el('input', { id: 'collect-url', type: 'url', value: 'http://localhost/', size: '60' });
  const minutes = el('input', { id: 'collect-minutes', type: 'number', value: '10', min: '1', max: '10080' });
  const result = el('div', { id: 'collect-result' });
  const mint = async () => {
    let target;
    try {
      target = new URL(url.value);
      if (target.protocol !== 'http:' && target.protocol !== 'https:') throw new Error('an http or https URL, please');
      const { token } = await api('/api/token', { ttl: Math.round(Number(minutes.value) * 60) });
      target.searchParams.set('scrytok', token);
    } catch (error) {
      result.replaceChildren(failure(error));
      return;
    }
    result.replaceChildren(el('p', {}, 'Open this link: the site sets the cookie, and your next requests to it are collected for ',
      String(Number(minutes.value)), ' minutes.'), el('a', { id: 'collect-link', href: target.href, target: '_blank', rel: 'noopener noreferrer' }, target.href));
  };
  show(el('h1', {}, 'Collect requests'),
    el('p', {}, el('label', {}, 'Site URL ', url), ' ', el('label', {}, 'for minutes ', minutes)),
    el('button', { id: 'collect-button', onclick: mint }, 'Collect my next requests to this site'), result);
}

// ---- Compare -----------------------------------------------------------------

function functionsOf(records) {
  const functions = new Map();
  for (const f of recordsOf(records, 'SCRY_FUNCTIONS').flatMap((r) => (r.payload && r.payload.functions) || [])) {
    const name = f.name || '';
    const known = functions.get(name) || { calls: 0, inclusive: 0 };
    known.calls += Number(f.call_count || 0);
    known.inclusive += durationMs(f.duration_inclusive);
    functions.set(name, known);
  }
  return functions;
}

// What Compare puts side by side, from a request's summary and records.
function measures(detail) {
  const functions = functionsOf(detail.records);
  let calls = 0;
  for (const f of functions.values()) calls += f.calls;
  return {
    duration: detail.summary.duration_ms,
    memory: detail.summary.peak_memory,
    calls: functions.size ? calls : null,
    queries: recordsOf(detail.records, 'SCRY_SQL_QUERIES').reduce((n, r) => n + ((r.payload && r.payload.queries) || []).length, 0),
    events: detail.summary.events,
    functions,
  };
}

function change(before, after, format) {
  if (before === null || before === undefined || after === null || after === undefined) return '';
  const difference = after - before;
  const ratio = before ? ` (${(after / before).toFixed(2)}×)` : '';
  return (difference > 0 ? '+' : '') + format(difference) + ratio;
}

async function comparePage(first, second) {
  const details = await loadPage(Promise.all([api('/api/requests/' + Number(first)), api('/api/requests/' + Number(second))]));
  if (!details) return;
  const [a, b] = details.map(measures);
  const count = (value) => (value === null || value === undefined ? '' : String(value));
  const rows = [
    ['Duration', 'duration', ms], ['Peak memory', 'memory', bytes], ['Calls', 'calls', count],
    ['Queries', 'queries', count], ['Events', 'events', count],
  ];
  const grown = [...new Set([...a.functions.keys(), ...b.functions.keys()])].map((name) => {
    const before = a.functions.get(name) || { calls: 0, inclusive: 0 };
    const after = b.functions.get(name) || { calls: 0, inclusive: 0 };
    return { name, before, after, growth: after.inclusive - before.inclusive };
  }).filter((f) => f.growth > 0).sort((x, y) => y.growth - x.growth).slice(0, 25);
  const [sa, sb] = details.map((d) => d.summary);
  show(el('h1', {}, 'Compare'),
    sa.url !== sb.url ? el('p', { class: 'error' }, 'These requests are of different URLs.') : null,
    el('table', { id: 'compare' },
      el('thead', {}, el('tr', {}, el('th', {}, ''),
        el('th', {}, el('a', { href: '#/request/' + Number(sa.id) }, `#${sa.id} `), `${sa.method} ${sa.url} · ${when(sa.received_ms)}`),
        el('th', {}, el('a', { href: '#/request/' + Number(sb.id) }, `#${sb.id} `), `${sb.method} ${sb.url} · ${when(sb.received_ms)}`),
        el('th', { class: 'number' }, 'Change'))),
      el('tbody', {}, rows.map(([label, key, format]) => el('tr', {}, el('th', {}, label),
        el('td', { class: 'number' }, format(a[key])), el('td', { class: 'number' }, format(b[key])),
        el('td', { class: 'number' }, change(a[key], b[key], format)))))),
    el('h2', {}, 'Functions that grew'),
    a.functions.size || b.functions.size
      ? el('table', { id: 'compare-functions' },
        el('thead', {}, el('tr', {}, ['Function', 'Calls before', 'Calls after', 'Inclusive before', 'Inclusive after', 'Growth'].map((t) => el('th', {}, t)))),
        el('tbody', {}, grown.map((f) => el('tr', {}, el('td', {}, f.name),
          el('td', { class: 'number' }, f.before.calls), el('td', { class: 'number' }, f.after.calls),
          el('td', { class: 'number' }, ms(f.before.inclusive)), el('td', { class: 'number' }, ms(f.after.inclusive)),
          el('td', { class: 'number' }, '+' + ms(f.growth))))))
      : el('p', {}, 'Function times are known for collected requests only.'));
}

// ---- Jobs --------------------------------------------------------------------

function seconds(value) {
  return value === null || value === undefined ? '' : when(Number(value) * 1000);
}

// Runs a state-changing action, then shows the page again.
async function act(path, again, holder) {
  try {
    await api(path, {});
    again();
  } catch (error) {
    holder.replaceChildren(failure(error));
  }
}

async function jobsPage() {
  const data = await loadPage(api('/api/jobs'));
  if (!data) return;
  const result = el('div', { id: 'jobs-result' });
  const counts = (queueId) => {
    const byStatus = new Map();
    for (const job of data.jobs.filter((j) => j.queue_id === queueId)) byStatus.set(job.status, (byStatus.get(job.status) || 0) + 1);
    return [...byStatus.entries()].map(([status, n]) => `${status.replace('STATUS_', '').toLowerCase()} ${n}`).join(', ');
  };
  const queues = el('table', { id: 'queues' },
    el('thead', {}, el('tr', {}, ['Queue', 'Priority', 'Status', 'Jobs', ''].map((t) => el('th', {}, t)))),
    el('tbody', {}, data.queues.map((queue) => el('tr', { 'data-id': String(queue.id) },
      el('td', {}, queue.name, queue.default ? el('span', { class: 'muted' }, ' (default)') : null),
      el('td', { class: 'number' }, queue.priority),
      el('td', { class: queue.suspended ? 'error' : '' }, queue.suspended ? 'suspended' : 'running'),
      el('td', {}, counts(queue.id)),
      el('td', {}, queue.suspended
        ? el('button', { id: `queue-resume-${Number(queue.id)}`, onclick: () => act(`/api/queues/${Number(queue.id)}/resume`, jobsPage, result) }, 'Resume')
        : el('button', { id: `queue-suspend-${Number(queue.id)}`, onclick: () => act(`/api/queues/${Number(queue.id)}/suspend`, jobsPage, result) }, 'Suspend'))))));
  const finished = (status) => ['STATUS_COMPLETED', 'STATUS_REMOVED', 'STATUS_TIMEOUT', 'STATUS_FAILED_NO_WORKER', 'STATUS_FAILED_WORKER_ERROR'].includes(status);
  const jobs = el('table', { id: 'jobs' },
    el('thead', {}, el('tr', {}, ['Job', 'Queue', 'Type', 'Target', 'Status', 'Retries', 'Created', 'Next run / finished', 'Schedule', 'Output', ''].map((t) => el('th', {}, t)))),
    el('tbody', {}, data.jobs.map((job) => el('tr', { 'data-id': String(job.id) },
      el('td', {}, el('a', { href: '#/job/' + Number(job.id) }, `#${job.id} ${job.name || ''}`)),
      el('td', {}, job.queue), el('td', {}, job.type), el('td', { class: 'url' }, job.target || ''),
      el('td', { class: 'job-status' }, job.status.replace('STATUS_', '').toLowerCase()),
      el('td', { class: 'number' }, job.retries),
      el('td', {}, seconds(job.created)),
      el('td', {}, job.next_run !== null ? seconds(job.next_run) : seconds(job.completed)),
      el('td', {}, job.cron ? [job.cron, el('div', { class: 'muted next-runs' }, (job.next_runs || []).map((run) => el('div', {}, seconds(run))))] : ''),
      el('td', {}, el('code', {}, job.output || '')),
      el('td', {}, finished(job.status) ? null
        : el('button', { id: `job-delete-${Number(job.id)}`, onclick: () => act(`/api/jobs/${Number(job.id)}/delete`, jobsPage, result) }, 'Delete'))))));
  show(el('h1', {}, 'Jobs'), result, el('h2', {}, 'Queues'), queues,
    el('h2', {}, `Newest jobs (${data.jobs.length})`), data.jobs.length ? jobs : el('p', {}, 'No jobs yet.'));
}

async function jobPage(id) {
  const job = await loadPage(api('/api/jobs/' + Number(id)));
  if (!job) return;
  const field = (label, value) => el('tr', {}, el('th', {}, label), el('td', {}, value === null || value === undefined ? '' : value));
  show(el('h1', { id: 'job-title' }, `Job #${job.id} `, job.name || ''),
    el('table', { id: 'job' }, field('Queue', job.queue), field('Type', job.type), field('Target', job.target),
      field('Status', job.status), field('Retries', job.retries), field('Priority', job.priority),
      field('Created', seconds(job.created)), field('Scheduled', seconds(job.scheduled)),
      field('Next run', seconds(job.next_run)), field('Finished', seconds(job.completed)),
      field('Schedule', job.cron ? `${job.cron} · next runs ${(job.next_runs || []).map(seconds).join(', ')}` : '')),
    el('h2', {}, 'Output'), el('pre', { id: 'job-output' }, (job.output || '') + (job.output_cut ? '\n…' : '')),
    el('h2', {}, 'History'),
    el('table', { id: 'job-history' }, el('tbody', {}, job.history.map(({ received_ms: at, event }) => el('tr', {},
      el('td', {}, when(at)), el('td', {}, event.event || ''), el('td', {}, event.status || ''),
      el('td', {}, event.result || event.output || ''))))));
}

// ---- Configuration -----------------------------------------------------------

async function configPage() {
  const config = await loadPage(api('/api/config'));
  if (!config) return;
  const id = el('span', { id: 'config-id' }, String(config.id));
  const text = el('textarea', { id: 'config-text', spellcheck: 'false' });
  text.value = config.text;
  const result = el('p', { id: 'config-result' });
  const save = async () => {
    try {
      const saved = await api('/api/config', { text: text.value });
      id.textContent = String(saved.id);
      result.replaceChildren(`Saved and broadcast as configuration ${saved.id}.`);
    } catch (error) {
      result.replaceChildren(failure(error));
    }
  };
  show(el('h1', {}, 'Configuration ', id), text, el('p', {}, el('button', { id: 'config-save', onclick: save }, 'Validate, save and broadcast')), result);
}

// ---- Navigation and live updates ---------------------------------------------

function route() {
  const hash = location.hash || '#/requests';
  for (const link of document.querySelectorAll('header nav a')) link.classList.toggle('current', hash.startsWith(link.getAttribute('href')));
  const request = /^#\/request\/(\d+)$/.exec(hash);
  const compare = /^#\/compare\/(\d+)\/(\d+)$/.exec(hash);
  const job = /^#\/job\/(\d+)$/.exec(hash);
  if (request) requestPage(request[1]);
  else if (compare) comparePage(compare[1], compare[2]);
  else if (job) jobPage(job[1]);
  else if (hash === '#/jobs') jobsPage();
  else if (hash === '#/collect') collectPage();
  else if (hash === '#/config') configPage();
  else requestsPage();
}

function listen() {
  const live = document.getElementById('live');
  const stream = new EventSource('/api/stream');
  let pending = null;
  stream.addEventListener('open', () => { live.textContent = 'live'; live.classList.add('on'); });
  stream.addEventListener('error', () => { live.textContent = 'reconnecting'; live.classList.remove('on'); });
  stream.addEventListener('changed', () => {
    const jobs = location.hash === '#/jobs';
    if (pending || (!jobs && listState.page !== 1)) return;
    pending = setTimeout(() => { pending = null; if (jobs) jobsPage(); else loadRequests(); }, 200);
  });
}

async function begin() {
  try {
    csrf = (await api('/api/session')).csrf;
  } catch (error) {
    show(failure(error));
    return;
  }
  window.addEventListener('hashchange', route);
  route();
  listen();
}

begin();
