// The studio's own pages: the start screen, New app and Settings. They keep
// no data: everything shown comes from the program's commands and events
// (window.velmo, which the window shell puts in its studio pages), and
// every action is a command. Elements are made one by one and their texts
// set as text, never parsed as markup: app names and paths are the user's.
(() => {
  'use strict';

  const shell = window.velmo || null;

  // ---- The program

  // A command's reply; a failed call rejects with the program's sentence.
  const invoke = (name, args) =>
    shell ? shell.invoke(name, args === undefined ? null : args)
      : Promise.reject(new Error('this page is not in a window of Velmo Studio'));

  // What a failure says: its message, else its text form.
  const said = (e) => (e !== null && typeof e === 'object' && e.message !== undefined
    ? String(e.message) : String(e));

  // A shell event's handler gets the event's payload; the result unlistens.
  const listen = (event, fn) => (shell ? shell.listen(event, (e) => fn(e ? e.payload : null)) : () => {});

  // The home folder without its trailing slashes; null when unknown.
  const home = (() => {
    const h = shell && typeof shell.home === 'string' ? shell.home : '';
    return h === '' ? null : h.replace(/\/+$/, '');
  })();

  // ---- Elements

  const el = (tag, props, ...kids) => {
    const node = document.createElement(tag);
    if (props) {
      for (const [key, v] of Object.entries(props)) {
        if (v === undefined || v === null || v === false) continue;
        if (key === 'class') node.className = v;
        else if (key === 'text') node.textContent = v;
        else if (key.startsWith('on')) node.addEventListener(key.slice(2), v);
        else if (key === 'disabled' || key === 'readOnly' || key === 'value' || key === 'rows') node[key] = v;
        else node.setAttribute(key, v === true ? '' : String(v));
      }
    }
    for (const kid of kids.flat(Infinity)) {
      if (kid !== null && kid !== undefined && kid !== false) node.append(kid);
    }
    return node;
  };

  // replaceChildren writes a null as the text "null": the parts a section
  // shows only at times are dropped here, as `el` drops them.
  const fill = (node, ...kids) =>
    node.replaceChildren(...kids.flat(Infinity).filter((k) => k !== null && k !== undefined && k !== false));

  const button = (text, onclick, cls = 'vs-button', props = {}) =>
    el('button', { type: 'button', class: cls, text, onclick, ...props });

  const SVG = 'http://www.w3.org/2000/svg';
  const svg = (tag, attrs) => {
    const node = document.createElementNS(SVG, tag);
    for (const [key, v] of Object.entries(attrs)) node.setAttribute(key, String(v));
    return node;
  };

  // The mark: three rounded squares stacked diagonally, the front one with
  // two eyes and a smile; small sizes drop the details that would blur.
  const mark = (size) => {
    const device = size * (window.devicePixelRatio || 1);
    const root = svg('svg', { viewBox: '0 0 100 100', width: size, height: size, class: 'vs-mark', 'aria-hidden': 'true' });
    root.append(
      svg('rect', { class: 'vs-mark-back', x: 4, y: 4, width: 58, height: 58, rx: 13 }),
      svg('rect', { class: 'vs-mark-middle', x: 21, y: 21, width: 58, height: 58, rx: 13 }),
      svg('rect', { class: 'vs-mark-front', x: 38, y: 38, width: 58, height: 58, rx: 13 }));
    const eyes = svg('g', { class: 'vs-mark-eyes' });
    for (const cx of [56, 78]) {
      eyes.append(svg('circle', { class: 'vs-mark-pupil', cx, cy: 60, r: device < 20 ? 6 : 5 }));
      if (device >= 40) eyes.append(svg('circle', { class: 'vs-mark-glint', cx: cx + 1.6, cy: 58.4, r: 1.6 }));
    }
    root.append(eyes);
    if (device >= 20) {
      root.append(svg('path', { class: 'vs-mark-smile', d: 'M 55 76 Q 67 87 79 76', 'stroke-width': device >= 40 ? 3.5 : 5 }));
    }
    return root;
  };

  // ---- Words

  const relativeFormat = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });
  const relativeWords = new Map(); // "-3 hour" -> "3 hours ago"
  const relativeIn = (n, unit) => {
    const key = `${n} ${unit}`;
    let words = relativeWords.get(key);
    if (words === undefined) {
      words = relativeFormat.format(n, unit);
      if (relativeWords.size < 4096) relativeWords.set(key, words);
    }
    return words;
  };
  const units = [['year', 31536000], ['month', 2592000], ['week', 604800], ['day', 86400], ['hour', 3600], ['minute', 60]];

  // "yesterday", "3 hours ago", "in 2 days"; under a minute "just now";
  // null for a text that is no date.
  const relative = (iso, now = Date.now()) => {
    const at = Date.parse(iso);
    if (!Number.isFinite(at)) return null;
    const s = (at - now) / 1000;
    for (const [unit, size] of units) {
      if (Math.abs(s) >= size) return relativeIn(Math.round(s / size), unit);
    }
    return 'just now';
  };

  // A path inside the home folder as "~/...".
  const shortened = (path) => (home !== null && path.startsWith(home + '/') ? '~' + path.slice(home.length) : path);

  // The folder that holds a file, shortened; "/" for a file at the root.
  const folderOf = (path) => {
    const cut = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
    const folder = cut >= 0 ? path.slice(0, cut) : '';
    return folder === '' ? '/' : shortened(folder);
  };

  const firstUpper = (text) => {
    const first = [...text][0];
    return first === undefined ? '?' : first.toUpperCase();
  };

  // The tile's hue, from the app's id: the same app keeps its colour.
  const hue = (id) => {
    let h = 0;
    for (const ch of id) h = (h * 31 + ch.codePointAt(0)) % 360;
    return h;
  };

  const initials = (user) => {
    let base = nameOf(user) || '';
    if (base === '') {
      base = String(user.email || user.id || '');
      const at = base.indexOf('@');
      if (at >= 0) base = base.slice(0, at);
    }
    const parts = base.split(/[\s._-]+/u).filter((p) => p !== '').slice(0, 2);
    const out = parts.map(firstUpper).join('');
    return out === '' ? '?' : out;
  };

  // A user's name, none when blank.
  const nameOf = (user) => {
    const n = typeof user.name === 'string' ? user.name.trim() : '';
    return n === '' ? null : n;
  };

  const text = (v) => (typeof v === 'string' ? v : v === null || v === undefined ? '' : String(v));

  // ---- The start screen

  const drawStart = (root) => {
    const st = {
      rows: null, // sorted, once read
      account: null,
      search: '',
      message: null, // {text, error, undo, fromList}
      notes: new Map(), // app id -> {text, error}
      signingIn: false,
      menuOpen: false,
    };
    const cleanups = [];
    let stopped = false;

    const picture = mark(92);
    const side = el('aside', { class: 'vs-side' },
      picture,
      el('div', { class: 'vs-wordmark', role: 'img', 'aria-label': 'Velmo Studio', text: 'velmo studio' }),
      button('New app…', () => other('new_app_window'), 'vs-button vs-primary'),
      button('Open a file…', () => other('add_app'), 'vs-button vs-secondary'));

    const title = el('h1', { class: 'vs-title', text: 'Your apps' });
    const search = el('input', {
      class: 'vs-search', type: 'search', placeholder: 'Find an app', 'aria-label': 'Find an app', hidden: true,
      oninput: () => { st.search = search.value; drawList(); },
    });
    const account = el('div', { class: 'vs-account' });
    const messageLine = el('div', { class: 'vs-message-slot' });
    const content = el('div', { class: 'vs-content' });
    const main = el('main', { class: 'vs-main' },
      el('header', { class: 'vs-header' }, title, search, account),
      el('div', { class: 'vs-scroll' }, messageLine, content));
    root.append(el('div', { class: 'vs-page vs-start' }, side, main));

    // ---- Reading

    let listCalls = 0;
    const readList = async () => {
      const call = ++listCalls;
      let got;
      try {
        got = await invoke('list_apps');
        if (!Array.isArray(got)) throw new Error('the list of apps came in a form this page does not know');
      } catch (e) {
        if (stopped || call !== listCalls) return;
        setMessage({ text: said(e), error: true, fromList: true });
        return;
      }
      if (stopped || call !== listCalls) return;
      st.rows = sorted(got.filter((r) => r !== null && typeof r === 'object'));
      if (st.message && st.message.fromList) setMessage(null);
      drawAll();
    };

    let accountCalls = 0;
    const readAccount = async () => {
      const call = ++accountCalls;
      let got;
      try {
        got = await invoke('account_summary');
      } catch (_) {
        return; // the summary it had stays
      }
      if (stopped || call !== accountCalls || got === null || typeof got !== 'object') return;
      st.account = got;
      drawAccount();
    };

    // The latest opened first; equal times in the reverse of the order given.
    const sorted = (rows) => rows
      .map((row, i) => ({ row, i, opened: typeof row.opened === 'string' ? row.opened : '' }))
      .sort((a, b) => (a.opened < b.opened ? 1 : a.opened > b.opened ? -1 : b.i - a.i))
      .map((x) => x.row);

    // ---- Actions

    const setMessage = (m) => {
      st.message = m;
      drawMessage();
    };

    const removed = (name, path) => setMessage({
      text: `Removed ${text(name)} from the list. Its file is still in ${folderOf(text(path))}.`,
      error: false, undo: true,
    });

    const setNote = (id, note) => {
      if (note) st.notes.set(id, note);
      else st.notes.delete(id);
    };

    const openRow = async (row) => {
      try {
        await invoke('open_app', { id: row.id });
        setNote(row.id, null);
      } catch (e) {
        setNote(row.id, { text: `${row.name} can't open: ${said(e)}`, error: true });
      }
      drawList();
    };

    const fileAction = async (row, command) => {
      try {
        const got = await invoke(command, { id: row.id });
        if (command === 'convert_app' && got && typeof got === 'object') {
          setNote(row.id, { text: `${row.name} is one file now: ${text(got.path)}. Its folder of before can go.`, error: false });
        } else {
          setNote(row.id, null);
        }
      } catch (e) {
        setNote(row.id, { text: said(e), error: true });
      }
      await readList();
    };

    const removeRow = async (row) => {
      try {
        await invoke('remove_app', { id: row.id });
        removed(row.name, row.path);
      } catch (e) {
        setMessage({ text: said(e), error: true });
      }
      await readList();
    };

    const undo = async () => {
      try {
        const back = await invoke('undo_remove');
        setMessage({ text: back ? `${text(back.name)} is back in the list.` : 'Nothing to undo.', error: false });
      } catch (e) {
        setMessage({ text: said(e), error: true });
      }
      await readList();
    };

    const other = async (command, args) => {
      try {
        await invoke(command, args);
      } catch (e) {
        setMessage({ text: said(e), error: true });
      }
      await readList();
    };

    // ---- Drawing

    const drawAll = () => {
      drawHeader();
      drawList();
    };

    const drawHeader = () => {
      const empty = st.rows !== null && st.rows.length === 0;
      title.textContent = empty ? 'Make an app of your own' : 'Your apps';
      const shown = (st.rows !== null && st.rows.length >= 7) || search.value !== '';
      search.hidden = !shown;
    };

    const drawMessage = () => {
      const m = st.message;
      if (!m) {
        messageLine.replaceChildren();
        return;
      }
      messageLine.replaceChildren(el('p', { class: 'vs-message' + (m.error ? ' vs-error' : ''), role: m.error ? 'alert' : 'status' },
        m.text, m.undo ? [' ', button('Undo', undo, 'vs-link vs-undo')] : []));
    };

    let mode = null; // what the content area holds: 'empty' or 'list'
    let list = null;
    let noMatch = null;
    const cache = new Map(); // app id -> {sig, node}
    const shownRows = new Map(); // app id -> the row as drawn

    const drawList = () => {
      drawHeader();
      if (st.rows === null) return;
      const want = st.rows.length === 0 ? 'empty' : 'list';
      if (want !== mode) {
        mode = want;
        cache.clear();
        shownRows.clear();
        if (mode === 'empty') {
          content.replaceChildren(
            el('p', { class: 'vs-lead', text: 'An app is one file that holds its screens, its data and its scripts. You make it here, on your computer, and can share it on Velmo Cloud later.' }),
            el('section', { class: 'vs-box vs-examples' },
              el('h2', { text: 'Open an example' }),
              el('p', { text: 'A copy of a finished app, to try and to change:' }),
              el('div', { class: 'vs-buttons' },
                button('A gift list', () => other('open_example', { name: 'gift-list' }), 'vs-button vs-secondary'),
                button('A small CRM', () => other('open_example', { name: 'crm' }), 'vs-button vs-secondary'))));
          list = noMatch = null;
        } else {
          list = el('ul', { class: 'vs-list', 'aria-label': 'Your apps', onclick: onRowClick });
          noMatch = el('p', { class: 'vs-no-match', text: 'No app has this name.', hidden: true });
          content.replaceChildren(list, noMatch, el('p', { class: 'vs-hint', text: 'The apps you made or opened on this computer, the latest opened first. Each one stays here until you remove it from the list.' }));
        }
      }
      if (mode !== 'list') return;
      const q = st.search.trim().toLowerCase();
      const kept = q === '' ? st.rows : st.rows.filter((r) => `${text(r.name)} ${text(r.path)}`.toLowerCase().includes(q));
      const now = Date.now();
      // An id given twice (a registry edited by hand) still draws two rows.
      const seen = new Set();
      const nodes = kept.map((row) => {
        const node = rowNode(row, now);
        if (!seen.has(node)) {
          seen.add(node);
          return node;
        }
        return buildRow(cache.get(text(row.id)).row, cache.get(text(row.id)).when, null);
      });
      place(nodes);
      noMatch.hidden = kept.length > 0;
      const ids = new Set(st.rows.map((r) => r.id));
      for (const id of cache.keys()) {
        if (!ids.has(id)) {
          cache.delete(id);
          shownRows.delete(id);
        }
      }
    };

    // Puts the rows in order, moving and replacing only what changed, so
    // that the focus and the pointer's hover stay where they were.
    const place = (nodes) => {
      const active = document.activeElement;
      const focusedRow = active && list.contains(active) ? active.closest('.vs-row') : null;
      const focusKey = focusedRow && active.dataset ? [focusedRow.dataset.id, active.dataset.key] : null;
      if (list.firstChild === null) {
        // A first drawing goes in at once: one change for the page to lay out.
        list.append(...nodes);
      }
      for (let i = 0; i < nodes.length; i++) {
        const at = list.children[i];
        if (at !== nodes[i]) list.insertBefore(nodes[i], at || null);
      }
      while (list.children.length > nodes.length) list.lastElementChild.remove();
      if (focusKey && document.activeElement !== active) {
        for (const row of list.children) {
          if (row.dataset.id !== focusKey[0]) continue;
          const again = row.querySelector(`[data-key="${focusKey[1]}"]`);
          if (again && !again.disabled) again.focus();
        }
      }
    };

    const rowNode = (raw, now) => {
      const row = {
        id: text(raw.id), name: text(raw.name), path: text(raw.path), found: raw.found === true,
        folder: raw.folder === true, opened: typeof raw.opened === 'string' ? raw.opened : null,
        state: typeof raw.state === 'string' && raw.state !== '' ? raw.state : null,
      };
      const when = row.opened === null ? 'Not opened yet' : `Opened ${relative(row.opened, now) ?? row.opened}`;
      const note = st.notes.get(row.id) || null;
      const sig = JSON.stringify([row, when, note]);
      const kept = cache.get(row.id);
      if (kept && kept.sig === sig) return kept.node;
      const node = buildRow(row, when, note);
      cache.set(row.id, { sig, node, row, when });
      shownRows.set(row.id, row);
      return node;
    };

    // A row's fixed part, cloned for each row: a clone costs less than the
    // elements made one by one, which counts with hundreds of apps.
    let rowShape = null;
    const shape = () => {
      if (rowShape === null) {
        rowShape = el('li', { class: 'vs-row' },
          el('button', { type: 'button', class: 'vs-open', 'data-key': 'open' },
            el('span', { class: 'vs-tile', 'aria-hidden': 'true' }),
            el('span', { class: 'vs-row-text' },
              el('span', { class: 'vs-row-head' }, el('span', { class: 'vs-name' })),
              el('span', { class: 'vs-when' }))));
      }
      return rowShape.cloneNode(true);
    };

    const link = (label, key, props = {}) =>
      el('button', { type: 'button', class: `vs-link vs-${key}`, 'data-key': key, text: label, ...props });

    const buildRow = (row, when, note) => {
      const canOpen = row.found && !row.folder;
      const li = shape();
      const open = li.firstChild;
      const tile = open.firstChild;
      const lines = tile.nextSibling;
      const head = lines.firstChild;
      const whenLine = lines.lastChild;
      li.dataset.id = row.id;
      if (!row.found) li.classList.add('vs-missing');
      open.title = row.path;
      open.setAttribute('aria-label', `Open ${row.name}`);
      open.disabled = !canOpen;
      tile.textContent = firstUpper(row.name);
      if (row.found) tile.style.backgroundColor = `hsl(${hue(row.id)}, 38%, 46%)`;
      head.firstChild.textContent = row.name;
      if (!row.found) head.append(el('span', { class: 'vs-badge', text: row.folder ? 'Folder not found' : 'File not found' }));
      if (canOpen && row.state !== null) lines.insertBefore(el('span', { class: 'vs-state', text: row.state }), whenLine);
      whenLine.textContent = `${when} · ${shortened(row.path)}`;
      if (note) lines.append(el('span', { class: 'vs-note' + (note.error ? ' vs-error' : ''), role: 'status', text: note.text }));
      if (!row.found) li.append(link('Find it again…', 'relocate'));
      else if (row.folder) li.append(link('Convert to a file…', 'convert'));
      if (row.found) {
        li.append(link('Remove', 'remove', {
          title: 'Remove from the list: its file stays where it is', 'aria-label': `Remove ${row.name} from the list`,
        }));
      }
      return li;
    };

    // One listener for every row's buttons: the row's id and the button's
    // key say what to do.
    const onRowClick = (e) => {
      const target = e.target instanceof Element ? e.target.closest('button[data-key]') : null;
      const li = target ? target.closest('.vs-row') : null;
      if (!li || target.disabled) return;
      const row = shownRows.get(li.dataset.id);
      if (!row) return;
      const key = target.dataset.key;
      if (key === 'open') openRow(row);
      else if (key === 'relocate') fileAction(row, 'relocate_app');
      else if (key === 'convert') fileAction(row, 'convert_app');
      else if (key === 'remove') removeRow(row);
    };

    // ---- The account button and its menu

    const closeMenu = () => {
      if (!st.menuOpen) return;
      st.menuOpen = false;
      drawAccount();
    };

    const choose = (fn) => () => {
      closeMenu();
      fn();
    };

    const settings = (part) => invoke('open_settings', { part }).catch(() => {});

    const signIn = async () => {
      st.signingIn = true;
      drawAccount();
      try {
        await invoke('sign_in');
      } catch (_) {
        // The menu says nothing of a sign-in that did not happen.
      }
      st.signingIn = false;
      await readAccount();
      drawAccount();
    };

    const signOut = async () => {
      try {
        await invoke('sign_out');
      } catch (_) {
        // As for the sign-in: the summary read next tells the state.
      }
      await readAccount();
    };

    const item = (label, fn, cls = 'vs-menu-item', props = {}) =>
      el('button', { type: 'button', role: 'menuitem', class: cls, text: label, onclick: choose(fn), ...props });

    const attention = (summary) => [
      summary.update ? item('Update available', () => settings('updates'), 'vs-menu-item vs-attention') : null,
      summary.claudeCode === false ? item('Claude Code not connected', () => settings('claude'), 'vs-menu-item vs-attention') : null,
    ];

    const drawAccount = () => {
      const summary = st.account || {};
      const user = summary.user && typeof summary.user === 'object' ? summary.user : null;
      let trigger;
      if (user) {
        const shown = text(user.email || nameOf(user) || user.id);
        const dot = summary.unreachable ? 'vs-dot vs-dot-danger'
          : summary.update || summary.claudeCode === false ? 'vs-dot vs-dot-primary' : null;
        trigger = el('button', {
          type: 'button', class: 'vs-avatar', title: `Your account: ${shown}`, 'aria-label': `Your account: ${shown}`,
          'aria-haspopup': 'menu', 'aria-expanded': st.menuOpen ? 'true' : 'false',
          onclick: () => { st.menuOpen = !st.menuOpen; drawAccount(); },
        }, initials(user), dot && el('span', { class: dot, 'aria-hidden': 'true' }));
      } else {
        trigger = el('button', {
          type: 'button', class: 'vs-signin', text: 'Sign in', title: 'Sign in to Velmo Console',
          'aria-haspopup': 'menu', 'aria-expanded': st.menuOpen ? 'true' : 'false',
          onclick: () => { st.menuOpen = !st.menuOpen; drawAccount(); },
        });
      }
      const active = document.activeElement;
      const hadFocus = account.contains(active) && active.getAttribute('aria-haspopup') === 'menu';
      account.replaceChildren(trigger);
      if (st.menuOpen) {
        let body;
        if (user) {
          body = [
            el('div', { class: 'vs-menu-user' },
              el('span', { class: 'vs-avatar vs-avatar-still', 'aria-hidden': 'true', text: initials(user) }),
              el('div', {},
                el('strong', { class: 'vs-menu-name', text: text(nameOf(user) || user.email || user.id) }),
                el('div', { class: 'vs-muted', text: `Signed in as ${text(user.email || user.id)}` }))),
            summary.unreachable ? el('p', { class: 'vs-menu-line vs-error', text: `Velmo Console can’t be reached: ${text(summary.unreachable)}` }) : null,
            el('hr', { class: 'vs-separator' }),
            attention(summary),
            item('Settings…', () => settings(null)),
            el('hr', { class: 'vs-separator' }),
            item('Sign out of Velmo Console', signOut),
          ];
        } else {
          body = [
            st.signingIn ? el('p', { class: 'vs-menu-line', text: 'Sign in in your browser, then come back here.' }) : null,
            item('Sign in to Velmo Console…', signIn, 'vs-menu-item vs-menu-signin', { disabled: st.signingIn }),
            el('hr', { class: 'vs-separator' }),
            attention(summary),
            item('Settings…', () => settings(null)),
          ];
        }
        account.append(el('div', { class: 'vs-menu', role: 'menu' }, body));
      }
      if (hadFocus) trigger.focus();
    };

    // ---- Life

    const onPress = (e) => {
      if (st.menuOpen && !account.contains(e.target)) closeMenu();
    };
    const onKey = (e) => {
      if (e.key === 'Escape') closeMenu();
    };
    const onFocus = () => {
      readList();
      readAccount();
    };
    document.addEventListener('pointerdown', onPress, true);
    document.addEventListener('keydown', onKey);
    window.addEventListener('focus', onFocus);
    cleanups.push(() => {
      document.removeEventListener('pointerdown', onPress, true);
      document.removeEventListener('keydown', onKey);
      window.removeEventListener('focus', onFocus);
    });
    cleanups.push(listen('account', () => readAccount()));
    cleanups.push(listen('cleared', () => readList()));
    cleanups.push(listen('removed', (p) => {
      if (p && typeof p === 'object') removed(p.name, p.path);
      readList();
    }));
    const poll = setInterval(readList, 5000);
    cleanups.push(() => clearInterval(poll));

    drawAccount();
    readList();
    invoke('splash').then((first) => {
      if (first === true && !stopped) picture.classList.add('vs-splash');
    }, () => {});
    readAccount();

    return () => {
      stopped = true;
      for (const fn of cleanups.splice(0)) fn();
    };
  };

  // ---- New app

  const drawNew = (root) => {
    let busy = false;
    const name = el('input', { id: 'vs-new-name', class: 'vs-field', type: 'text', placeholder: 'Gift list', autocomplete: 'off' });
    const description = el('textarea', {
      id: 'vs-new-description', class: 'vs-field', rows: 5,
      placeholder: 'A gift list for my family: who gives what to whom, the ideas, and what each gift costs.',
    });
    const error = el('p', { class: 'vs-error vs-form-error', role: 'alert', hidden: true });
    const create = el('button', { type: 'submit', class: 'vs-button vs-primary', text: 'Create…' });
    const close = () => invoke('close_own').catch(() => {});
    const showError = (t) => {
      error.textContent = t || '';
      error.hidden = !t;
    };
    const form = el('form', { class: 'vs-form', novalidate: true },
      el('h1', { class: 'vs-title', text: 'New app' }),
      el('label', { class: 'vs-label', for: 'vs-new-name', text: 'Its name' }),
      name,
      el('label', { class: 'vs-label', for: 'vs-new-description' }, 'What should it do? ', el('span', { class: 'vs-optional', text: 'Optional' })),
      description,
      el('p', { class: 'vs-note', text: 'Velmo starts building it as you describe it, in the app\'s Chat. Leave it empty to start from an empty app.' }),
      error,
      el('div', { class: 'vs-buttons vs-end' }, button('Cancel', close, 'vs-button vs-secondary'), create));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      if (busy) return;
      const trimmed = name.value.trim();
      if (trimmed === '') {
        showError('Your app\'s name, first.');
        return;
      }
      busy = true;
      create.disabled = true;
      showError(null);
      try {
        await invoke('create_app', { name: trimmed, description: description.value.trim() });
      } catch (err) {
        showError(said(err));
      }
      busy = false;
      create.disabled = false;
    });
    const onKey = (e) => {
      if (e.key === 'Escape') close();
    };
    document.addEventListener('keydown', onKey);
    root.append(el('div', { class: 'vs-page vs-new' }, form));
    name.focus();
    return () => document.removeEventListener('keydown', onKey);
  };

  // ---- Settings

  const drawSettings = (root) => {
    let stopped = false;
    const claude = { state: null, error: null, output: null, outputFailed: false };
    const command = { text: null, failed: false };
    const up = { version: null, known: null, text: null, failed: false, checking: false, installing: false, progress: null, checked: false };

    const claudeSection = el('section', { id: 'vs-claude', class: 'vs-section' });
    const commandSection = el('section', { id: 'vs-command', class: 'vs-section' });
    const updatesSection = el('section', { id: 'vs-updates', class: 'vs-section' });
    const page = el('div', { class: 'vs-page vs-settings' },
      el('h1', { class: 'vs-title', text: 'Settings' }),
      claudeSection, commandSection, updatesSection,
      el('div', { class: 'vs-buttons vs-end' }, button('Done', () => invoke('close_own').catch(() => {}), 'vs-button vs-primary')));
    root.append(page);

    // -- Claude Code

    const readClaude = async () => {
      try {
        const got = await invoke('claude_code');
        if (got && typeof got === 'object') claude.state = got;
      } catch (e) {
        claude.error = said(e);
      }
      if (!stopped) drawClaude();
    };

    // An action's failure stays on the section's line until one succeeds.
    const claudeAction = (fn) => async () => {
      try {
        await fn();
        claude.error = null;
      } catch (e) {
        claude.error = said(e);
      }
      await readClaude();
    };

    let commandField = null;
    const copy = async () => {
      const line = text(claude.state && claude.state.command);
      if (navigator.clipboard && navigator.clipboard.writeText) {
        await navigator.clipboard.writeText(line);
        return;
      }
      commandField.focus();
      commandField.select();
      if (!document.execCommand('copy')) throw new Error('the command could not be put on the clipboard');
    };

    const run = async () => {
      claude.output = 'Running…';
      claude.outputFailed = false;
      drawClaude();
      try {
        const got = text(await invoke('connect_claude_code', { run: true }));
        claude.output = got === '' ? 'Connected.' : got;
      } catch (e) {
        claude.output = said(e);
        claude.outputFailed = true;
      }
      await readClaude();
    };

    const drawClaude = () => {
      const s = claude.state;
      const kids = [
        el('h2', { text: 'Claude Code' }),
        el('p', { text: 'Claude Code is Anthropic\'s assistant for making software, in a terminal. Connected to Velmo Studio, it builds and changes your apps for you (their screens, data and scripts) with Velmo\'s own tools, and runs them here, on your computer, to check its work. Name the app in your request, as it is called here or by its file: Claude Code finds it in this list.' }),
        claude.error !== null ? el('p', { class: 'vs-error vs-section-error', role: 'alert', text: claude.error }) : null,
      ];
      if (s) {
        if (s.error) {
          kids.push(el('p', { class: 'vs-status vs-danger', text: `Claude Code can't connect: the server it talks to doesn't run (${text(s.error)}).` }));
        } else {
          kids.push(el('p', { class: 'vs-status', text: s.connected ? 'Connected: Claude Code can reach your apps on this computer.' : 'Not connected.' }));
        }
        if (!s.connected) {
          kids.push(el('div', { class: 'vs-buttons' },
            button('Connect Claude Code', claudeAction(() => invoke('connect_claude_code', { run: false })), 'vs-button vs-primary')));
        } else {
          commandField = el('textarea', {
            class: 'vs-field vs-command-line', rows: 3, readOnly: true, value: text(s.command),
            'aria-label': 'The command that connects Claude Code',
          });
          kids.push(
            el('p', { text: 'Run this command once in a terminal. It holds a secret key that lets Claude Code reach your apps on this computer: don\'t share it.' }),
            commandField,
            el('div', { class: 'vs-buttons' },
              button('Copy', claudeAction(copy), 'vs-button vs-secondary'),
              s.claudeFound === true ? button('Run it for me', run, 'vs-button vs-secondary') : null,
              button('New key', claudeAction(() => invoke('new_claude_code_token')), 'vs-button vs-secondary'),
              button('Turn off', claudeAction(() => invoke('disconnect_claude_code')), 'vs-button vs-secondary')),
            el('p', { class: 'vs-note' },
              el('strong', { text: 'New key' }), ': the old one stops working, and Claude Code needs the command again. ',
              el('strong', { text: 'Turn off' }), ': Claude Code no longer reaches your apps.'),
            claude.output !== null ? el('pre', { class: 'vs-output' + (claude.outputFailed ? ' vs-error' : ''), text: claude.output }) : null);
        }
      }
      fill(claudeSection, kids);
    };

    // -- The velmocli command

    const install = async () => {
      try {
        command.text = text(await invoke('install_command'));
        command.failed = false;
      } catch (e) {
        command.text = said(e);
        command.failed = true;
      }
      drawCommand();
    };

    const drawCommand = () => {
      fill(commandSection,
        el('h2', {}, 'The ', el('code', { text: 'velmocli' }), ' command'),
        el('p', {}, 'Velmo\'s commands in a terminal: ', el('code', { text: 'velmocli check' }), ', ',
          el('code', { text: 'velmocli run' }), ', ', el('code', { text: 'velmocli new' }),
          '… For you, or for Claude Code where it isn\'t connected: connected, it doesn\'t need the command, Velmo\'s tools do the same. Install it once to use it in any terminal.'),
        el('div', { class: 'vs-buttons' }, button('Install the command', install, 'vs-button vs-secondary')),
        command.text !== null ? el('p', { class: 'vs-status' + (command.failed ? ' vs-danger' : ''), role: 'status', text: command.text }) : null);
    };

    // -- Updates

    const check = async () => {
      if (up.checking || up.installing) return;
      up.checking = true;
      drawUpdates();
      try {
        const got = await invoke('check_update');
        up.known = typeof got === 'string' && got !== '' ? got : null;
        up.text = up.known ? `Version ${up.known} is available.` : 'This is the latest version.';
        up.failed = false;
      } catch (e) {
        up.text = `The update check failed: ${said(e)}`;
        up.failed = true;
      }
      up.checked = true;
      up.checking = false;
      if (!stopped) drawUpdates();
    };

    const installUpdate = async () => {
      const v = up.known;
      if (!v || up.installing || !shell) return;
      up.installing = true;
      up.progress = `Downloading version ${v}: 0%`;
      drawUpdates();
      const progress = shell.channel((p) => {
        if (!up.installing || typeof p !== 'number') return;
        up.progress = p < 100 ? `Downloading version ${v}: ${p}%` : `Installing version ${v}, then restarting…`;
        drawUpdates();
      });
      try {
        await invoke('install_update', { progress });
      } catch (e) {
        up.installing = false;
        up.progress = null;
        up.text = `The update to version ${v} failed: ${said(e)}`;
        up.failed = true;
        drawUpdates();
      }
      // On success the program restarts: what the page shows stays.
    };

    const drawUpdates = () => {
      const status = up.installing && up.progress !== null ? up.progress
        : up.text !== null ? up.text
          : up.known ? `Version ${up.known} is available.` : 'It looks for a new version when it starts.';
      const version = up.version !== null ? ` ${up.version}` : '';
      fill(updatesSection,
        el('h2', { text: 'Updates' }),
        el('p', { class: 'vs-status' + (up.failed && !up.installing ? ' vs-danger' : ''), role: 'status', text: `Velmo Studio${version}. ${status}` }),
        el('div', { class: 'vs-buttons' },
          up.known && !up.installing ? button('Install and restart', installUpdate, 'vs-button vs-primary') : null,
          button('Check for updates…', check, 'vs-button vs-secondary', { disabled: up.checking || up.installing })));
    };

    // -- The part asked for

    const follow = () => {
      let part = location.hash.replace(/^#/, '');
      try {
        part = decodeURIComponent(part);
      } catch (_) {
        // A fragment that is no escape stays as it is.
      }
      if (part === '') return;
      if (part === 'updates') check();
      const target = page.querySelector(`#${CSS.escape('vs-' + part)}`);
      if (target) target.scrollIntoView({ block: 'start' });
    };

    drawClaude();
    drawCommand();
    drawUpdates();
    invoke('app_version').then((v) => {
      up.version = text(v);
      if (!stopped) drawUpdates();
    }, () => {});
    invoke('account_summary').then((s) => {
      if (up.checked || up.known || !s || typeof s !== 'object') return;
      up.known = typeof s.update === 'string' && s.update !== '' ? s.update : null;
      if (!stopped) drawUpdates();
    }, () => {});
    // The part is followed once the Claude Code section has its height, so
    // that the section asked for stays at the top.
    readClaude().then(() => {
      if (!stopped) follow();
    });
    window.addEventListener('hashchange', follow);
    return () => {
      stopped = true;
      window.removeEventListener('hashchange', follow);
    };
  };

  // ---- Entry

  const pages = { start: drawStart, new: drawNew, settings: drawSettings };

  // Draws a page into `target` (its former content replaced); gives the
  // function that stops the page's timers and listeners, or null for a
  // name that is no page.
  const draw = (target, page) => {
    const fn = Object.prototype.hasOwnProperty.call(pages, page) ? pages[page] : null;
    if (!fn || !target) return null;
    target.replaceChildren();
    return fn(target);
  };

  Object.defineProperty(window, 'VelmoStudio', {
    value: Object.freeze({ draw }), writable: false, configurable: false, enumerable: false,
  });

  const root = document.getElementById('root');
  const stop = root ? draw(root, document.body.dataset.page) : null;
  if (stop) window.addEventListener('pagehide', stop, { once: true });
})();
