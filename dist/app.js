'use strict';

/* ------------------------------------------------------------------ bridge
 * The desktop shell injects one global object before this script runs. All
 * access to it stays here so the page has a single seam to the backend. */
const BRIDGE_NAME = '__VELLORA__';

function bridge() {
  const b = window[BRIDGE_NAME];
  if (!b) throw new Error('page bridge unavailable');
  return b;
}

/** Calls a backend command; rejects with the command's error text. */
function invoke(command, args = {}) {
  try {
    return bridge().invoke(command, args);
  } catch (err) {
    return Promise.reject(err);
  }
}

/** Subscribes to a backend event; the handler gets the parsed payload. */
function listen(event, handler) {
  return bridge().listen(event, (e) => {
    // The shell calls handlers from a script of its own, where an error
    // thrown here would never reach the page's error line.
    try {
      return handler(e ? e.payload : undefined);
    } catch (err) {
      reportUiError(errorText(err));
      return undefined;
    }
  });
}

/* ------------------------------------------------------- platform facilities */
const platform = {
  async copyText(text) {
    // The embedded WebKit may refuse the async clipboard; fall back to a
    // selection copy, which it allows inside a user gesture.
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch { /* fall through */ }
    const area = document.createElement('textarea');
    area.value = text;
    area.setAttribute('readonly', '');
    area.style.position = 'fixed';
    area.style.opacity = '0';
    area.style.pointerEvents = 'none';
    const previous = document.activeElement;
    document.body.append(area);
    area.select();
    try {
      document.execCommand('copy');
    } finally {
      area.remove();
      if (previous && previous.focus) previous.focus();
    }
  },
  /** Asks the page's own confirmation dialog; resolves true when confirmed. */
  confirm: () => askConfirmation(),
  openMail(url) { window.location.href = url; },
  lightScheme: window.matchMedia('(prefers-color-scheme: light)'),
};

const SUPPORT_ADDRESS = 'destek@vellora.ai';
const DEFAULT_HOTKEY = 'Alt+Super+KeyD';

/* ---------------------------------------------------------------- helpers */
const $ = (id) => document.getElementById(id);

/** Builds an element: el('span', {className: 'x', title: 'y'}, child, 'text'). */
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === 'dataset') Object.assign(node.dataset, value);
    else if (key in node) node[key] = value;
    else node.setAttribute(key, value);
  }
  for (const child of children) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const errorText = (err) => (err && typeof err === 'object' && 'message' in err ? err.message : String(err));

const toMb = (bytes) => Math.round((Number(bytes) || 0) / 1048576);

/** Size as the models tab shows it: whole MB, or GB with a comma decimal. */
function sizeText(bytes) {
  const mb = toMb(bytes);
  if (mb < 1000) return `${mb} MB`;
  return `${(Math.round(mb / 100) / 10).toFixed(1).replace('.', ',')} GB`;
}

function countWords(text) {
  const trimmed = String(text).trim();
  return trimmed ? trimmed.split(/\s+/u).length : 0;
}

/* ------------------------------------------------------------- page state */
const state = {
  modelReady: false,
  downloading: false,
  downloadPct: null,
  downloadQueue: new Map(),
  recording: false,
  loading: false,
  resident: false,
  info: null,
  settings: null,
  micOk: false,
  capturing: false,
  strings: null,
  finals: [],
  partial: { stable: '', unstable: '' },
  editingLocal: false,
  hotkeyDisplay: null,
  // The last answers of corrector_available and permission_statuses.
  correctorAvailable: null,
  perms: null,
};

/* ------------------------------------------------------------------ texts */
// Bumped on every locale load so redraw-when-changed checks notice new texts.
let stringsVersion = 0;

function t(key, fallback = '') {
  const ui = state.strings && typeof state.strings === 'object' ? state.strings.ui : null;
  const text = ui && typeof ui === 'object' ? ui[key] : undefined;
  if (typeof text === 'string' && text !== '') return text;
  return fallback || key;
}

function applyStrings() {
  for (const node of document.querySelectorAll('[data-i18n]')) node.textContent = t(node.dataset.i18n);
  for (const node of document.querySelectorAll('[data-i18n-title]')) node.title = t(node.dataset.i18nTitle);
  const marks = { auto: 'A', light: '☀', dark: '☾' };
  for (const btn of document.querySelectorAll('[data-theme-opt]')) btn.textContent = marks[btn.dataset.themeOpt];
  refreshEditorChrome($('editor').value);
}

async function loadLocale() {
  const lang = (state.settings && state.settings.ui_lang) || 'en';
  try {
    const doc = await invoke('locale', { lang });
    const parsed = typeof doc === 'string' ? JSON.parse(doc) : doc;
    state.strings = parsed && typeof parsed === 'object' ? parsed : null;
  } catch {
    state.strings = null;
  }
  stringsVersion += 1;
  document.documentElement.lang = lang;
  applyStrings();
  renderTexts();
}

/** Texts the script sets itself, drawn again in the language just loaded. */
function renderTexts() {
  renderDictate();
  if (state.info) renderModelLists();
  renderCorrectorNote();
  if (state.perms) drawPermissionRows(state.perms);
  renderUpdateLine();
  if (state.capturing) $('hotkeyInput').value = t('press_keys', 'Press keys…');
  if (errorKey && !$('error').hidden) $('error').textContent = t(...errorKey);
  if (confirmAnswer) renderConfirm();
  obRender();
}

/* ------------------------------------------------ theme, tabs, error line */
function applyTheme(theme) {
  const mode = theme === 'light' || theme === 'dark' ? theme : 'auto';
  const shown = mode === 'auto' ? (platform.lightScheme.matches ? 'light' : 'dark') : mode;
  document.documentElement.dataset.theme = shown;
  for (const btn of document.querySelectorAll('[data-theme-opt]')) {
    btn.classList.toggle('active', btn.dataset.themeOpt === mode);
  }
}

async function onThemeClick(mode) {
  applyTheme(mode);
  await invoke('set_theme', { theme: mode });
  state.settings = { ...(state.settings || {}), theme: mode };
}

function switchTab(name) {
  for (const btn of document.querySelectorAll('.tab-btn')) {
    const on = btn.dataset.tab === name;
    btn.classList.toggle('active-tab', on);
    btn.setAttribute('aria-selected', String(on));
  }
  for (const pane of document.querySelectorAll('.tab-content')) pane.hidden = pane.id !== `tab-${name}`;
  if (name === 'settings') refreshPermissions();
  if (name === 'models') refreshModels();
}

// The key and fallback of the error line's text while it shows one of the
// page's own texts, so that it follows a language switch; null otherwise.
let errorKey = null;

function showErrorLine(text) {
  const line = $('error');
  line.textContent = text;
  line.hidden = false;
}

function showError(message) {
  errorKey = null;
  showErrorLine(errorText(message));
}

/** Shows one of the page's own texts in the error line. */
function showErrorText(key, fallback) {
  errorKey = [key, fallback];
  showErrorLine(t(key, fallback));
}

function clearError() {
  errorKey = null;
  $('error').hidden = true;
}

function reportUiError(message, prefix = '[ui]') {
  console.error(prefix, message);
  showError(`UI error: ${message}`);
}

window.addEventListener('error', (e) => {
  reportUiError(e.error && e.error.message ? e.error.message : e.message);
});

window.addEventListener('unhandledrejection', (e) => {
  reportUiError(errorText(e.reason), '[ui] promise');
});

/* ------------------------------------------------ transcript and dictation */
let editTimer = null;

function clearPartial() {
  state.partial = { stable: '', unstable: '' };
}

function refreshEditorChrome(text) {
  $('editor').placeholder = t('empty_hint', 'Start dictation and begin speaking… sentences will flow here.');
  const n = countWords(text);
  $('wordCount').textContent = `${n} ${n === 1 ? t('word', 'word') : t('words', 'words')}`;
}

function renderLive() {
  const finalsView = $('finals');
  finalsView.replaceChildren();
  state.finals.forEach((sentence, i) => {
    if (i > 0) finalsView.append(' ');
    finalsView.append(el('span', { className: 'seg', textContent: sentence }));
  });

  const { stable, unstable } = state.partial;
  $('stable').textContent = stable;
  $('unstable').textContent = stable && unstable ? ` ${unstable}` : unstable;
  $('live').classList.toggle('typing', unstable !== '');

  const body = $('panelBody');
  const editor = $('editor');
  if (state.recording) {
    body.hidden = false;
    editor.hidden = true;
    body.scrollTop = body.scrollHeight;
    return;
  }
  body.hidden = true;
  editor.hidden = false;
  const text = state.finals.join(' ');
  if (!state.editingLocal && editor.value !== text) editor.value = text;
  refreshEditorChrome(text);
}

function sendEdit() {
  invoke('set_transcript', { text: $('editor').value }).catch(showError);
}

/** Sends a pending editor change at once, so it cannot land after newer text. */
function flushEdit() {
  if (editTimer === null) return;
  clearTimeout(editTimer);
  editTimer = null;
  sendEdit();
}

/** A session records: the editor's text has been handed over, and the editor
 * follows the service again so that newly dictated sentences reach it. */
function sessionBegins() {
  flushEdit();
  state.editingLocal = false;
}

function syncFinals(list) {
  if (list.length === 0 && state.finals.length === 0) return;
  state.finals = list.slice();
  renderLive();
}

function setupNeeded() {
  const anyStt = state.info ? !!state.info.any_stt_installed : state.modelReady;
  return !anyStt || !state.micOk;
}

function renderStatus() {
  let key; let fallback; let look;
  let suffix = '';
  if (state.recording) [look, key, fallback] = ['recording', 'status_recording', 'Recording'];
  else if (state.loading) [look, key, fallback] = ['setup', 'status_preparing', 'Preparing…'];
  else if (state.downloading) {
    [look, key, fallback] = ['setup', 'status_downloading', 'Downloading'];
    suffix = state.downloadPct === null || state.downloadPct === undefined ? '…' : ` ${state.downloadPct}%`;
  } else if (setupNeeded()) [look, key, fallback] = ['setup', 'status_setup', 'Setup'];
  else if (!state.resident) [look, key, fallback] = ['idle', 'status_idle', 'Idle'];
  else [look, key, fallback] = ['ready', 'status_ready', 'Ready'];
  $('headerPill').dataset.state = look;
  $('headerPillText').textContent = t(key, fallback) + suffix;
}

function selectedSttInstalled() {
  const info = state.info;
  if (!info || !Array.isArray(info.stt)) return true;
  return info.stt.some((m) => m.selected && m.installed);
}

function renderDictate() {
  const ready = state.modelReady && state.micOk;
  const btn = $('dictateBtn');
  btn.classList.toggle('recording', state.recording);
  // A running session must stay stoppable from the window, whatever the
  // model or permission state says meanwhile.
  btn.disabled = !state.recording && (!ready || state.loading);
  $('dictateBtnText').textContent = state.recording
    ? t('btn_stop', 'Stop dictation')
    : state.loading ? t('btn_preparing', 'Preparing model…') : t('btn_start', 'Start dictation');

  const hint = $('dictateHint');
  hint.classList.remove('listening');
  if (!selectedSttInstalled() && !state.recording) {
    hint.textContent = t('hint_model_missing', 'Selected speech model is not downloaded yet — download it in Models.');
  } else if (state.recording) {
    hint.textContent = t('hint_listening', '● Listening — typing into the focused app…');
    hint.classList.add('listening');
  } else {
    hint.replaceChildren(
      `${t('hint_shortcut', 'Shortcut')}: `,
      el('kbd', { id: 'hkHint', className: 'keycap', textContent: state.hotkeyDisplay || '⌥⌘D' }),
    );
  }

  const needed = setupNeeded();
  $('setupBanner').hidden = !needed;
  if (needed) {
    const missing = [];
    if (state.info && !state.info.any_stt_installed) missing.push(t('missing_model', 'a speech model'));
    if (!state.micOk) missing.push(t('missing_mic', 'microphone permission'));
    const tail = t('setup_hint', 'finish setup.');
    $('setupText').textContent = missing.length ? `${missing.join(' + ')} — ${tail}` : tail;
  }
  renderStatus();
}

async function onDictateClick() {
  clearError();
  try {
    if (state.recording) {
      await invoke('stop_dictation');
      state.recording = false;
      clearPartial();
      if (!(state.settings && state.settings.keep_models)) state.resident = false;
      renderLive();
    } else {
      state.loading = true;
      renderDictate();
      flushEdit();
      await invoke('start_dictation', { lang: $('speechLang').value || 'auto' });
    }
  } catch (err) {
    // No session events follow a refused start, so nothing else would end the wait.
    state.loading = false;
    showError(err);
  }
  renderDictate();
}

function onSetupClick() {
  switchTab(state.info && !state.info.any_stt_installed ? 'models' : 'settings');
}

function onEditorInput() {
  if (state.recording) return;
  state.editingLocal = true;
  clearTimeout(editTimer);
  editTimer = setTimeout(() => {
    editTimer = null;
    sendEdit();
  }, 500);
}

async function onClearClick() {
  // A pending edit would otherwise bring the cleared text back.
  const pending = editTimer !== null;
  clearTimeout(editTimer);
  editTimer = null;
  try {
    await invoke('clear_transcript');
  } catch (err) {
    // Nothing was cleared: the edit still on screen must reach the service.
    if (pending) sendEdit();
    throw err;
  }
  state.finals = [];
  clearPartial();
  state.editingLocal = false;
  $('editor').value = '';
  refreshEditorChrome('');
  renderLive();
}

async function onCopyClick() {
  await platform.copyText($('editor').value.trim());
}

const dictationEvents = {
  'dictation://partial'(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    state.partial = { stable: String(p.stable ?? ''), unstable: String(p.unstable ?? '') };
    renderLive();
  },
  'dictation://final'(payload) {
    state.finals.push(String(payload ?? ''));
    clearPartial();
    renderLive();
  },
  'dictation://corrected'(payload) {
    if (state.finals.length) state.finals[state.finals.length - 1] = String(payload ?? '');
    renderLive();
  },
  'dictation://status'(payload) {
    const status = String(payload);
    state.loading = status === 'loading';
    state.recording = status === 'recording';
    if (state.loading) flushEdit();
    if (state.recording) {
      sessionBegins();
      state.resident = true;
      renderLive();
    }
    if (status === 'idle') {
      clearPartial();
      renderLive();
      refreshResident();
    }
    renderDictate();
    if (status !== 'loading') refreshModels();
  },
  'dictation://cleared'() {
    clearPartial();
    renderLive();
  },
  'dictation://error'(payload) {
    state.loading = false;
    state.recording = false;
    clearPartial();
    renderLive();
    renderDictate();
    const message = payload === undefined || payload === null ? '' : String(payload);
    if (message) showError(message);
    else showErrorText('error_unknown', 'Unknown error');
    obOnError();
  },
};

async function poll() {
  try {
    if (state.downloading && state.info) {
      const info = await invoke('model_info');
      if (info && info.ready && !state.modelReady) {
        state.downloading = false;
        await refreshModels();
      }
    }
    const transcript = await invoke('get_transcript');
    syncFinals(transcript && Array.isArray(transcript.finals) ? transcript.finals : []);
    const running = !!(await invoke('is_dictating'));
    if (running !== state.recording) {
      state.recording = running;
      if (running) {
        state.loading = false;
        sessionBegins();
      } else {
        clearPartial();
      }
      renderDictate();
      renderLive();
    }
  } catch {
    // The next cycle tries again.
  }
}

/* ----------------------------------------------------------------- models */
const MODEL_LOOK = {
  small: { badge: ['badge_fast', 'Fast'], style: 'badge-cyan', desc: ['desc_small', 'Lowest latency, low RAM'] },
  turbo: { badge: ['badge_balanced', 'Balanced'], style: 'badge-slate', desc: ['desc_medium', 'Good accuracy and speed'] },
  large: {
    badge: ['badge_accurate', 'Accurate'],
    style: 'badge-slate',
    desc: ['desc_large', 'Highest accuracy, slower · 16 GB+ recommended'],
  },
  gemma: { badge: null, style: 'badge-slate', desc: ['desc_llm', 'Fixes recognition errors, better punctuation'] },
  off: { badge: ['badge_fastest', 'Fastest'], style: 'badge-slate', desc: ['desc_off', 'No correction'] },
};
const MODEL_NAMES = { small: 'Small', turbo: 'Medium', large: 'Large', gemma: 'LLM', off: 'Off' };

// Lists are rebuilt only when what they show changes: a rebuild between
// mouse-down and mouse-up would swallow the user's click.
const drawn = new WeakMap();
function drawIfChanged(container, signature, build) {
  if (drawn.get(container) === signature) return;
  drawn.set(container, signature);
  container.replaceChildren(...build());
}

function llmSetting() {
  return (state.settings && state.settings.llm_model) || 'gemma';
}

async function refreshModels() {
  let info;
  try {
    info = await invoke('model_info');
  } catch (err) {
    showError(err);
    return;
  }
  state.info = info;
  state.modelReady = !!(info && info.ready);
  renderModelLists();
  try {
    state.correctorAvailable = !!(await invoke('corrector_available'));
    renderCorrectorNote();
  } catch { /* the note keeps its state */ }
  renderDictate();
}

function renderCorrectorNote() {
  const note = $('llmNote');
  note.hidden = state.correctorAvailable !== false;
  if (!note.hidden) {
    note.textContent = t('corrector_unavailable',
      'Correction engine unavailable on this install — dictation still works, correction is skipped.');
  }
}

function renderModelLists() {
  const info = state.info || {};
  const stt = Array.isArray(info.stt) ? info.stt : [];
  const llm = Array.isArray(info.llm) ? info.llm : [];
  const off = { id: 'off', kind: 'llm', size_bytes: 0, installed: true, selected: llmSetting() === 'off' };
  const sig = JSON.stringify([stringsVersion, info, llmSetting(), [...state.downloadQueue]]);
  drawIfChanged($('sttList'), `stt${sig}`, () => stt.map((m) => modelRow(m, 'stt', m.id === info.recommended_stt)));
  drawIfChanged($('llmList'), `llm${sig}`, () => [...llm.map((m) => modelRow(m, 'llm', m.id === 'gemma')), modelRow(off, 'llm', false)]);
  $('diskUsed').textContent = sizeText(info.disk_used);
  renderDictate();
}

function modelRow(model, kind, recommended) {
  const id = String(model.id);
  const look = MODEL_LOOK[id] || { badge: null, style: 'badge-slate', desc: null };
  const isOff = id === 'off';
  const mark = state.downloadQueue.get(id);

  const name = el('div', { className: 'm-name' }, el('span', { textContent: t(`model_${id}`, MODEL_NAMES[id] || id) }));
  if (recommended) name.append(el('span', { className: 'badge badge-emerald', textContent: t('badge_recommended', 'Recommended') }));
  if (look.badge) name.append(el('span', { className: `badge ${look.style}`, textContent: t(...look.badge) }));

  const actions = el('div', { className: 'm-actions' });
  if (!isOff && model.installed) {
    actions.append(el('button', {
      type: 'button', className: 'm-del', textContent: '✕', title: t('delete_model', 'Delete model'),
      onclick: async (e) => {
        e.stopPropagation();
        await invoke('delete_model', { id });
        await refreshModels();
      },
    }));
  } else if (!isOff) {
    const size = sizeText(model.size_bytes);
    actions.append(el('span', {
      className: 'm-prog num',
      textContent: mark === 'queued' ? `${size} · ${t('queued', 'Queued')}` : size,
    }));
    const label = mark === 'queued' ? t('queued', 'Queued')
      : mark === 'downloading' ? t('btn_downloading', 'Downloading…') : t('btn_download', 'Download');
    actions.append(el('button', {
      type: 'button', className: 'btn-sm-primary', textContent: label, disabled: !!mark,
      onclick: (e) => { e.stopPropagation(); startDownload(id, e.currentTarget); },
    }));
    if (mark) {
      actions.append(el('button', {
        type: 'button', className: 'm-cancel', textContent: '✕', title: t('cancel_download', 'Cancel download'),
        onclick: async (e) => {
          e.stopPropagation();
          try {
            await invoke('cancel_download', { id });
          } catch (err) {
            showError(err);
          }
          await refreshModels();
        },
      }));
    }
  }

  return el('div', {
    className: `model-row${model.selected ? ' selected' : ''}`,
    dataset: { id, kind },
    onclick: () => selectModel(kind, id),
  },
  el('span', { className: 'radio', 'aria-hidden': 'true' }),
  el('div', { className: 'm-main' },
    name,
    look.desc ? el('div', { className: 'm-desc', textContent: t(...look.desc) }) : null),
  actions);
}

async function startDownload(id, button) {
  button.textContent = t('btn_starting', 'Starting…');
  button.disabled = true;
  clearError();
  if (!state.downloadQueue.has(id)) state.downloadQueue.set(id, 'queued');
  try {
    await invoke('download_model', { id });
  } catch (err) {
    showError(err);
    state.downloadQueue.delete(id);
  }
  drawn.delete($('sttList'));
  drawn.delete($('llmList'));
  await refreshModels();
}

async function selectModel(kind, id) {
  const s = state.settings || {};
  const args = kind === 'stt'
    ? { stt: id, llm: llmSetting() }
    : { stt: s.stt_model ?? '', llm: id };
  try {
    await invoke('select_models', args);
    state.settings = { ...s, [kind === 'stt' ? 'stt_model' : 'llm_model']: id };
  } catch (err) {
    showError(err);
  }
  await refreshModels();
  await refreshResident();
}

async function refreshResident() {
  try {
    state.resident = !!(await invoke('models_resident'));
    renderStatus();
  } catch { /* keep the last answer */ }
}

const modelEvents = {
  'model://queue'(payload) {
    const list = Array.isArray(payload) ? payload : [];
    state.downloadQueue = new Map(list
      .filter((x) => x && typeof x === 'object' && (x.status === 'downloading' || x.status === 'queued'))
      .map((x) => [String(x.id), x.status]));
    state.downloading = [...state.downloadQueue.values()].includes('downloading');
    if (!state.downloading) state.downloadPct = null;
    refreshModels();
    renderDictate();
    obOnQueue();
  },
  'model://progress'(payload) {
    const p = payload && typeof payload === 'object' ? payload : {};
    obOnProgress(p);
    state.downloading = true;
    state.downloadPct = Number(p.percent) || 0;
    if (p.id !== undefined) state.downloadQueue.set(String(p.id), 'downloading');
    renderStatus();
  },
  async 'model://ready'() {
    await refreshModels();
    renderDictate();
    await obOnReady();
  },
  'model://selection'() {
    refreshModels();
    refreshResident();
  },
};

/* --------------------------------------------------------------- settings */
async function loadSettings() {
  let s;
  try {
    s = await invoke('get_settings');
  } catch (err) {
    showError(err);
    return;
  }
  state.settings = s || {};
  $('injectToggle').checked = !!state.settings.inject_enabled;
  $('copyToggle').checked = !!state.settings.copy_to_clipboard;
  $('keepToggle').checked = !!state.settings.keep_models;
  setSelectValue($('speechLang'), state.settings.lang || 'auto');
  applyTheme(state.settings.theme || 'auto');
  try {
    $('autostartToggle').checked = !!(await invoke('autostart_enabled'));
  } catch {
    $('autostartToggle').checked = !!state.settings.autostart;
  }
}

/** Selects a value, adding it as an option when the list lacks it, so an
 * unexpected stored code is shown and kept rather than silently replaced. */
function setSelectValue(select, value) {
  if (![...select.options].some((o) => o.value === value)) select.append(el('option', { value, textContent: value }));
  select.value = value;
}

function bindSwitch(id, command, field) {
  $(id).addEventListener('change', async (e) => {
    const enabled = e.currentTarget.checked;
    state.settings = { ...(state.settings || {}), [field]: enabled };
    await invoke(command, { enabled });
  });
}

async function onAutostartChange(e) {
  const toggle = e.currentTarget;
  const enabled = toggle.checked;
  try {
    await invoke('set_autostart', { enabled });
    state.settings = { ...(state.settings || {}), autostart: enabled };
  } catch (err) {
    showError(err);
    toggle.checked = !enabled;
  }
}

async function onSpeechLangChange(e) {
  const lang = e.currentTarget.value;
  state.settings = { ...(state.settings || {}), lang };
  await invoke('set_speech_lang', { lang });
}

async function fillLanguageSelect(select, selected) {
  let list;
  try {
    list = await invoke('ui_languages');
  } catch {
    return false;
  }
  if (!Array.isArray(list)) return false;
  const previous = select.value;
  select.replaceChildren(...list.map(([code, name]) => el('option', { value: code, textContent: name })));
  select.value = selected ?? previous;
  if (select.selectedIndex < 0) select.selectedIndex = 0;
  return true;
}

function fillUiLangs() {
  return fillLanguageSelect($('uiLang'), (state.settings && state.settings.ui_lang) || 'en');
}

async function onUiLangChange(e) {
  const lang = e.currentTarget.value;
  await invoke('set_ui_lang', { lang });
  state.settings = { ...(state.settings || {}), ui_lang: lang };
  await loadLocale();
  await refreshPermissions();
}

async function onLanguageEvent() {
  await loadSettings();
  await loadLocale();
  await fillUiLangs();
  await refreshPermissions();
}

/* --------------------------------------------------------------- shortcut */
// Modifier keys by physical key code; WebKitGTK names the Super keys
// "OSLeft" and "OSRight", Chromium "MetaLeft" and "MetaRight".
const MODIFIER_OF_CODE = {
  AltLeft: 'Alt', AltRight: 'Alt',
  MetaLeft: 'Super', MetaRight: 'Super', OSLeft: 'Super', OSRight: 'Super',
  ControlLeft: 'Control', ControlRight: 'Control',
  ShiftLeft: 'Shift', ShiftRight: 'Shift',
};
const MODIFIER_ORDER = ['Alt', 'Super', 'Control', 'Shift'];

// The modifier keys held now, followed from their own presses and releases:
// WebKitGTK reports a held Super key only by its press; on the keys after it
// metaKey and getModifierState('Meta'|'OS') are false.
const heldModifierKeys = new Set();

function trackModifierKey(e) {
  if (!Object.hasOwn(MODIFIER_OF_CODE, e.code)) return;
  if (e.type === 'keydown') heldModifierKeys.add(e.code);
  else heldModifierKeys.delete(e.code);
}

async function readHotkey() {
  try {
    const hk = await invoke('get_hotkey');
    const shown = (hk && (hk.display || hk.accelerator)) || '';
    $('hotkeyInput').value = shown;
    state.hotkeyDisplay = shown;
    renderDictate();
  } catch { /* the field keeps its text */ }
}

function startCapture() {
  state.capturing = true;
  const field = $('hotkeyInput');
  field.dataset.capturing = 'true';
  field.value = t('press_keys', 'Press keys…');
}

function endCapture() {
  state.capturing = false;
  delete $('hotkeyInput').dataset.capturing;
}

async function setHotkey(accelerator) {
  try {
    await invoke('set_hotkey', { accelerator });
  } catch (err) {
    showError(err);
  }
  await readHotkey();
}

/** Turns a key press into an accelerator text, or null when it is not one. */
function acceleratorOf(e) {
  if (!e.code || Object.hasOwn(MODIFIER_OF_CODE, e.code)) return null;
  const held = new Set([...heldModifierKeys].map((code) => MODIFIER_OF_CODE[code]));
  if (e.altKey) held.add('Alt');
  if (e.metaKey || e.getModifierState('Meta') || e.getModifierState('OS')) held.add('Super');
  if (e.ctrlKey) held.add('Control');
  if (e.shiftKey) held.add('Shift');
  const mods = MODIFIER_ORDER.filter((m) => held.has(m));
  if (!mods.length) return null;
  return [...mods, e.code].join('+');
}

function onKeyDown(e) {
  trackModifierKey(e);
  if (!state.capturing) return;
  e.preventDefault();
  e.stopPropagation();
  if (e.key === 'Escape') {
    endCapture();
    readHotkey();
    return;
  }
  const accelerator = acceleratorOf(e);
  if (!accelerator) return;
  endCapture();
  setHotkey(accelerator);
}

/* ------------------------------------------------------------ permissions */
// The icons are the page's own drawings of 🎙 and ⌖: the fonts that carry
// those characters draw them thin and small.
const PERM_LOOK = {
  microphone: { icon: 'micGlyph', style: 'perm-icon-mic', name: 'Microphone', reason: 'Needed to hear your speech and turn it into text.' },
  accessibility: { icon: 'targetGlyph', style: 'perm-icon-ax', name: 'Accessibility', reason: 'Needed to type the text into the app under the cursor.' },
};

const SVG_NS = 'http://www.w3.org/2000/svg';

/** An <svg> showing one of the page's glyph symbols. */
function glyph(id) {
  const svg = document.createElementNS(SVG_NS, 'svg');
  const use = document.createElementNS(SVG_NS, 'use');
  use.setAttribute('href', `#${id}`);
  svg.append(use);
  return svg;
}

function permissionRows(list) {
  return list.map((p) => {
    const id = String(p.id);
    const look = PERM_LOOK[id] || { ...PERM_LOOK.microphone, name: '', reason: '' };
    return el('div', { className: `perm-row${p.granted ? ' granted' : ''}`, dataset: { id } },
      el('span', { className: `perm-icon ${look.style}`, 'aria-hidden': 'true' }, glyph(look.icon)),
      el('div', { className: 'perm-text' },
        el('div', { className: 'perm-name', textContent: t(`perm_${id}`, look.name) }),
        el('div', { className: 'perm-reason', textContent: t(`perm_${id}_reason`, look.reason) })),
      p.granted
        ? el('span', { className: 'state-ok', textContent: t('granted', 'Granted') })
        : el('button', {
          type: 'button', className: 'btn-sm', textContent: t('grant', 'Grant'),
          onclick: () => invoke('open_permission_settings', { id }),
        }));
  });
}

async function refreshPermissions() {
  let list;
  try {
    list = await invoke('permission_statuses');
  } catch {
    return;
  }
  if (!Array.isArray(list)) return;
  const mic = list.find((p) => p && p.id === 'microphone');
  state.micOk = !!(mic && mic.granted);
  state.perms = list;
  drawPermissionRows(list);
  renderDictate();
}

function drawPermissionRows(list) {
  drawIfChanged($('permissions'), JSON.stringify([stringsVersion, list]), () => permissionRows(list));
}

async function onGrantAll() {
  const list = await invoke('permission_statuses');
  for (const p of Array.isArray(list) ? list : []) {
    if (!p.granted) await invoke('open_permission_settings', { id: p.id });
  }
}

/* ---------------------------------------------------------------- updates */
// `line` is what the update line says: none, "checking", "failed", "result"
// (the last UpdateStatus) or "downloading" (with `pct` once known).
const update = { last: null, installing: false, line: null, pct: null };

function renderUpdateLine() {
  const line = $('updateStatus');
  const downloading = t('update_downloading', 'Downloading update…');
  switch (update.line) {
    case 'checking': line.textContent = t('update_checking', 'Checking…'); break;
    case 'failed': line.textContent = t('update_check_failed', 'Update check failed'); break;
    case 'downloading': line.textContent = update.pct === null ? downloading : `${downloading} ${update.pct}%`; break;
    case 'result': showUpdateStatus(update.last); break;
    default: line.textContent = '';
  }
}

function showUpdateStatus(st) {
  const line = $('updateStatus');
  const notes = $('updateNotes');
  if (st.available) {
    line.textContent = `${t('update_available', 'Update available')}: v${st.latest} (${t('current', 'current')} v${st.current})`;
    notes.textContent = st.notes || '';
    notes.hidden = !st.notes;
    $('updateInstallBtn').hidden = false;
  } else {
    line.textContent = `${t('up_to_date', 'Up to date')} · v${st.current}`;
    notes.hidden = true;
    $('updateInstallBtn').hidden = true;
  }
}

function setUpdateLine(line) {
  update.line = line;
  renderUpdateLine();
}

async function checkUpdate(manual) {
  if (manual) setUpdateLine('checking');
  try {
    const st = await invoke('check_update');
    update.last = st || {};
    setUpdateLine('result');
  } catch (err) {
    setUpdateLine('failed');
    if (manual) showError(err);
  }
}

async function installUpdate() {
  const buttons = [$('updateCheckBtn'), $('updateInstallBtn')];
  for (const b of buttons) b.disabled = true;
  update.installing = true;
  update.pct = null;
  $('updateProgress').hidden = false;
  setUpdateLine('downloading');
  try {
    await invoke('install_update');
  } catch (err) {
    showError(err);
    for (const b of buttons) b.disabled = false;
    $('updateProgress').hidden = true;
  } finally {
    update.installing = false;
  }
}

function onUpdateProgress(payload) {
  const p = payload && typeof payload === 'object' ? payload : {};
  const pct = Number(p.percent) || 0;
  $('updateProgress').hidden = false;
  $('updateFill').style.width = `${pct}%`;
  update.pct = pct;
  setUpdateLine('downloading');
}

/* -------------------------------------------------------- troubleshooting */
let copiedTimer = null;

async function onCopyDiagnostics() {
  const btn = $('copyDiagBtn');
  try {
    await invoke('copy_diagnostics');
  } catch (err) {
    showError(err);
    return;
  }
  btn.textContent = t('copied', 'Copied ✓');
  clearTimeout(copiedTimer);
  copiedTimer = setTimeout(() => { btn.textContent = t('copy_diagnostics', 'Copy diagnostics'); }, 2000);
}

async function onReportProblem(e) {
  e.preventDefault();
  try {
    await invoke('copy_diagnostics');
  } catch { /* the mail still opens */ }
  const body = t('report_body', 'Sorunu kısaca anlatın:\n\n\n---\nTanılama bilgisi panoya kopyalandı; buraya yapıştırabilirsiniz (Ctrl/Cmd+V).');
  const subject = 'Vellora AI — Sorun bildirimi';
  platform.openMail(`mailto:${SUPPORT_ADDRESS}?subject=${encodeURIComponent(subject)}&body=${encodeURIComponent(body)}`);
}

async function onRestartSetup() {
  try {
    await invoke('restart_onboarding');
  } catch (err) {
    showError(err);
    return;
  }
  await openOnboarding();
}

/* The confirmation dialog: the page's own, so that it carries the program's
 * title and texts in the interface language rather than the engine's. */
let confirmAnswer = null;

function renderConfirm() {
  $('confirmText').textContent = t('confirm_delete_data', 'Delete all downloaded models?');
  $('confirmOk').textContent = t('delete_all_data', 'Delete all models');
  $('confirmCancel').textContent = t('ob_back', 'Back');
}

function askConfirmation() {
  if (confirmAnswer) confirmAnswer(false);
  renderConfirm();
  $('confirmDialog').hidden = false;
  $('confirmCancel').focus();
  return new Promise((resolve) => { confirmAnswer = resolve; });
}

function closeConfirmation(confirmed) {
  $('confirmDialog').hidden = true;
  const answer = confirmAnswer;
  confirmAnswer = null;
  if (answer) answer(confirmed);
}

async function onDeleteAll() {
  if (!(await platform.confirm())) return;
  try {
    await invoke('delete_all_models');
  } catch (err) {
    showError(err);
  }
  await refreshModels();
  await refreshResident();
}

async function showVersion() {
  try {
    const info = await invoke('app_info');
    if (info && info.version) $('appVersion').textContent = `Vellora AI · v${info.version}`;
  } catch { /* keeps "Vellora AI" */ }
}

/* ------------------------------------------------------- first-run wizard */
const ob = {
  open: false,
  step: 1,
  status: null,
  pkg: null,
  downloading: false,
  testing: false,
  // The models the download wait is for, and whether the queue has listed one
  // of them since they were requested.
  waitingFor: [],
  queued: false,
  // The last wait ended without its package; a download error still to come
  // belongs to it.
  unfinished: false,
  // What the card says: the failed download under the cards, a notice above
  // the foot (a locale key), the test's result, the step-2 rows' answer.
  modelError: false,
  notice: null,
  result: null,
  perms: null,
};

const OB_TITLES = {
  1: ['Choose your language', 'Step 1 of 4 · Interface and speech language'],
  2: ['Allow access', 'Step 2 of 4 · macOS permissions'],
  3: ['Download a speech model', 'Step 3 of 4 · One-time download, works offline'],
  4: ['Try it out', 'Step 4 of 4 · Say a sentence'],
};
const PACKAGES = {
  full: { card: 'obFull', models: ['turbo', 'gemma'] },
  light: { card: 'obLight', models: ['small'] },
};
const DEFAULT_SIZES = { turbo: 574041195, gemma: 2983944288, small: 190085487 };

function obEntry(id) {
  const st = ob.status;
  if (!st) return null;
  const all = [...(Array.isArray(st.stt) ? st.stt : []), ...(Array.isArray(st.llm) ? st.llm : [])];
  return all.find((m) => m && m.id === id) || null;
}

const obInstalled = (id) => !!(obEntry(id) && obEntry(id).installed);
const obSize = (id) => { const m = obEntry(id); return m && m.size_bytes !== undefined ? Number(m.size_bytes) : DEFAULT_SIZES[id]; };
const packageComplete = (pkg) => PACKAGES[pkg].models.every(obInstalled);

async function openOnboarding() {
  const overlay = $('onboarding');
  if (!overlay) return;
  if (overlay.dataset.bound !== '1') {
    bindOnboarding();
    overlay.dataset.bound = '1';
  }
  ob.open = true;
  ob.step = 1;
  ob.notice = null;
  ob.modelError = false;
  // A wait whose downloads are neither queued nor running any more has
  // ended out of sight; the wizard must not open stuck in it.
  if (ob.downloading && !ob.waitingFor.some((id) => state.downloadQueue.has(id))) ob.downloading = false;
  overlay.hidden = false;
  try {
    ob.status = await invoke('onboarding_status');
  } catch {
    ob.status = null;
  }
  await fillObLangs(ob.status ? ob.status.ui_lang || 'en' : null, ob.status ? ob.status.speech_lang || 'auto' : null);
  obRender();
}

async function fillObLangs(uiLang, speechLang) {
  await fillLanguageSelect($('obUiLang'), uiLang);
  if (speechLang !== null) setSelectValue($('obSpeechLang'), speechLang);
}

function obRender() {
  if (!ob.open) return;
  const step = ob.step;
  $('obTitle').textContent = t(`ob_step${step}_title`, OB_TITLES[step][0]);
  $('obSub').textContent = t(`ob_step${step}_sub`, OB_TITLES[step][1]);
  for (const dot of $('obDots').querySelectorAll('[data-step]')) {
    const n = Number(dot.dataset.step);
    dot.classList.toggle('active', n === step);
    dot.classList.toggle('done', n < step);
  }
  for (const section of document.querySelectorAll('.ob-step')) section.hidden = Number(section.dataset.step) !== step;

  if ((ob.status && Array.isArray(ob.status.stt)) || step === 3) {
    $('obFullSize').textContent = sizeText(obSize('turbo') + obSize('gemma'));
    $('obLightSize').textContent = sizeText(obSize('small'));
  }
  if (step === 3) {
    $('obFullBadge').hidden = !(ob.status && ob.status.recommended === 'turbo');
    for (const [pkg, { card }] of Object.entries(PACKAGES)) {
      const node = $(card);
      node.classList.toggle('done', packageComplete(pkg));
      node.classList.toggle('selected', ob.pkg === pkg);
      node.disabled = ob.downloading;
    }
  }
  if (step === 4) {
    $('obMic').classList.toggle('recording', ob.testing);
    $('obMicText').textContent = ob.testing
      ? t('ob_test_listening', 'Listening… speak now')
      : t('ob_test_hint', 'Click the circle and say a sentence');
  }
  if (ob.perms) drawIfChanged($('obPerms'), JSON.stringify([stringsVersion, ob.perms]), () => permissionRows(ob.perms));
  const modelError = $('obModelError');
  modelError.hidden = !ob.modelError;
  modelError.textContent = t('ob_download_failed',
    'Download failed. Your network may block the model server — try another network, or finish setup later.');
  const notice = $('obNotice');
  notice.hidden = !ob.notice;
  if (ob.notice) notice.textContent = t(...ob.notice);
  const result = $('obResult');
  result.hidden = !ob.result;
  if (ob.result) {
    result.textContent = ob.result.text ?? t('ob_test_empty', 'No speech detected — check the microphone and try again.');
    result.classList.toggle('empty', ob.result.empty);
  }
  $('obBack').hidden = step === 1;
  $('obSkip').hidden = step === 4;
  $('obNext').textContent = step === 4 ? t('ob_finish', 'Finish') : t('ob_next', 'Continue');
  $('obNext').disabled = ob.downloading || ob.testing;
}

async function readObPermissions() {
  try {
    const list = await invoke('permission_statuses');
    if (Array.isArray(list)) ob.perms = list;  // drawn by obRender
  } catch { /* the rows stay as they were */ }
}

async function obGoTo(step) {
  ob.step = Math.min(4, Math.max(1, step));
  ob.notice = null;
  if (ob.step === 2) await readObPermissions();
  obRender();
}

async function onObNext() {
  if (ob.step === 4) {
    await closeOnboarding(false);
    return;
  }
  if (ob.step === 2 || ob.step === 3) {
    let st = null;
    try {
      st = await invoke('onboarding_status');
    } catch { /* an unknown status does not hold the user back */ }
    if (st) {
      ob.status = st;
      // Said on the card, next to the button the user has just pressed.
      if (ob.step === 2 && st.mic_ok === false) {
        ob.notice = ['ob_need_mic', 'Microphone permission is required to continue.'];
        obRender();
        return;
      }
      if (ob.step === 3 && st.any_stt === false) {
        ob.notice = ['ob_need_model', 'Download a speech model to continue.'];
        obRender();
        return;
      }
    }
  }
  await obGoTo(ob.step + 1);
}

async function closeOnboarding(skipped) {
  ob.open = false;
  $('onboarding').hidden = true;
  if (skipped) showErrorText('ob_skipped', 'Setup skipped — you can finish it later in Settings.');
  setTimeout(clearError, 5000);
  try {
    await invoke('finish_onboarding');
  } catch { /* set-up stays open for the next start */ }
  if (!state.info) await refreshModels();
  renderDictate();
}

function obCompleteDownload() {
  ob.downloading = false;
  ob.unfinished = false;
  $('obProgress').hidden = true;
  ob.step = 4;
  obRender();
}

/** The wait ends without the package; `failed` says a download failed. */
function obEndWait(failed) {
  ob.downloading = false;
  ob.unfinished = !failed;
  ob.modelError = failed;
  $('obProgress').hidden = true;
  obRender();
}

async function obStartPackage(pkg) {
  const wanted = PACKAGES[pkg].models.filter((id) => !obInstalled(id));
  ob.pkg = pkg;
  ob.downloading = true;
  ob.waitingFor = wanted;
  ob.queued = wanted.some((id) => state.downloadQueue.has(id));
  ob.unfinished = false;
  ob.modelError = false;
  ob.notice = null;
  $('obProgress').hidden = false;
  $('obBar').style.width = '0%';
  $('obProgText').textContent = '0%';
  obRender();
  if (!wanted.length) {
    obCompleteDownload();
    return;
  }
  for (const id of wanted) {
    try {
      await invoke('download_model', { id });
    } catch {
      obEndWait(true);
      return;
    }
  }
}

function obOnProgress(p) {
  if (!ob.downloading) return;
  if (ob.waitingFor.includes(String(p.id))) ob.queued = true;
  if (!ob.open) return;
  const pct = Number(p.percent) || 0;
  $('obBar').style.width = `${pct}%`;
  $('obProgText').textContent = `${pct}% · ${toMb(p.downloaded)}/${toMb(p.total)} MB`;
}

async function obOnReady() {
  if (!ob.open || !ob.downloading) return;
  try {
    ob.status = await invoke('onboarding_status');
  } catch { /* no answer: the package counts as incomplete */ }
  if (!ob.downloading) return;
  if (ob.pkg && ob.status && packageComplete(ob.pkg)) {
    obCompleteDownload();
    return;
  }
  ob.downloading = false;
  ob.unfinished = true;
  obRender();
}

/* A download that fails after it was queued is reported only by an error
 * event, and a cancelled one only by the queue; either ends the wait, so the
 * cards work again (also when the wizard was closed meanwhile). */
async function obOnQueue() {
  if (!ob.downloading) return;
  if (ob.waitingFor.some((id) => state.downloadQueue.has(id))) {
    ob.queued = true;
    return;
  }
  if (!ob.queued) return;  // a queue from before the request
  const pkg = ob.pkg;
  try {
    ob.status = await invoke('onboarding_status');
  } catch { /* no answer: the package counts as incomplete */ }
  // A "model://ready" or an error may have ended the wait meanwhile.
  if (!ob.downloading || ob.pkg !== pkg) return;
  if (ob.status && packageComplete(pkg)) obCompleteDownload();
  else obEndWait(false);
}

function obOnError() {
  if (ob.downloading || ob.unfinished) obEndWait(true);
}

const joinFinals = (tr) => (tr && Array.isArray(tr.finals) ? tr.finals.join(' ') : '').trim();

async function obTest() {
  if (ob.testing) return;
  ob.testing = true;
  ob.result = null;
  obRender();
  const toggle = $('injectToggle');
  const injectWas = toggle ? toggle.checked : true;
  // The test clears the transcript; whatever the user had is put back after.
  let kept = [];
  try {
    const tr = await invoke('get_transcript');
    kept = tr && Array.isArray(tr.finals) ? tr.finals.slice() : [];
  } catch { /* nothing to keep */ }
  try {
    await invoke('set_inject_enabled', { enabled: false });
    await invoke('clear_transcript');
    await invoke('start_dictation', { lang: $('obSpeechLang').value || 'auto' });
    let text = '';
    for (let reads = 1; reads <= 32; reads += 1) {
      await sleep(250);
      text = joinFinals(await invoke('get_transcript'));
      if ([...text].length > 2 && reads >= 10) break;
    }
    await invoke('stop_dictation');
    await sleep(400);
    text = joinFinals(await invoke('get_transcript'));
    // No text: ob_test_empty, in the language of the moment.
    ob.result = { text: text || null, empty: !text };
    obRender();
    await invoke('clear_transcript');
  } catch (err) {
    ob.result = { text: errorText(err), empty: true };
  }
  if (kept.length) {
    try {
      await invoke('set_transcript', { text: kept.join('\n') });
    } catch { /* the next poll shows what the service holds */ }
  }
  try {
    await invoke('set_inject_enabled', { enabled: injectWas });
  } catch { /* the switch still shows the user's choice */ }
  ob.testing = false;
  obRender();
}

function bindOnboarding() {
  $('obUiLang').addEventListener('change', async (e) => {
    const lang = e.currentTarget.value;
    await invoke('set_ui_lang', { lang });
    state.settings = { ...(state.settings || {}), ui_lang: lang };
    await loadLocale();
    await fillObLangs(lang, $('obSpeechLang').value);
    obRender();
  });
  $('obSpeechLang').addEventListener('change', async (e) => {
    const lang = e.currentTarget.value;
    // The window's own select starts dictations; keep it on the same choice.
    setSelectValue($('speechLang'), lang);
    state.settings = { ...(state.settings || {}), lang };
    await invoke('set_speech_lang', { lang });
  });
  for (const [pkg, { card }] of Object.entries(PACKAGES)) {
    $(card).addEventListener('click', () => { if (!ob.downloading) obStartPackage(pkg); });
  }
  const mic = $('obMic');
  mic.addEventListener('click', () => obTest());
  mic.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' && e.key !== ' ') return;
    e.preventDefault();
    obTest();
  });
  $('obNext').addEventListener('click', onObNext);
  $('obBack').addEventListener('click', () => obGoTo(ob.step - 1));
  $('obSkip').addEventListener('click', () => closeOnboarding(true));
}

/* ---------------------------------------------------------------- start-up */
function bindControls() {
  for (const btn of document.querySelectorAll('.tab-btn')) btn.addEventListener('click', () => switchTab(btn.dataset.tab));
  for (const btn of document.querySelectorAll('[data-theme-opt]')) btn.addEventListener('click', () => onThemeClick(btn.dataset.themeOpt));
  platform.lightScheme.addEventListener('change', () => {
    const theme = state.settings ? state.settings.theme : undefined;
    if (theme !== 'light' && theme !== 'dark') applyTheme('auto');
  });

  $('dictateBtn').addEventListener('click', onDictateClick);
  $('setupBtn').addEventListener('click', onSetupClick);
  $('editor').addEventListener('input', onEditorInput);
  $('clearBtn').addEventListener('click', onClearClick);
  $('copyBtn').addEventListener('click', onCopyClick);

  bindSwitch('injectToggle', 'set_inject_enabled', 'inject_enabled');
  bindSwitch('copyToggle', 'set_copy_to_clipboard', 'copy_to_clipboard');
  bindSwitch('keepToggle', 'set_keep_models', 'keep_models');
  $('autostartToggle').addEventListener('change', onAutostartChange);
  $('speechLang').addEventListener('change', onSpeechLangChange);
  $('uiLang').addEventListener('change', onUiLangChange);

  $('hotkeyChange').addEventListener('click', startCapture);
  $('hotkeyInput').addEventListener('click', () => { if (!state.capturing) startCapture(); });
  $('hotkeyReset').addEventListener('click', () => {
    endCapture();
    setHotkey(DEFAULT_HOTKEY);
  });
  window.addEventListener('keydown', onKeyDown, true);
  window.addEventListener('keyup', trackModifierKey, true);
  // Releases while another window has the keyboard never reach the page.
  window.addEventListener('blur', () => heldModifierKeys.clear());

  $('grantAllBtn').addEventListener('click', onGrantAll);
  $('updateCheckBtn').addEventListener('click', () => checkUpdate(true));
  $('updateInstallBtn').addEventListener('click', installUpdate);
  $('copyDiagBtn').addEventListener('click', onCopyDiagnostics);
  $('openLogsBtn').addEventListener('click', () => invoke('open_log_folder').catch(showError));
  $('reportBtn').addEventListener('click', onReportProblem);
  $('restartSetupBtn').addEventListener('click', onRestartSetup);
  $('resetDataBtn').addEventListener('click', onDeleteAll);
  $('confirmOk').addEventListener('click', () => closeConfirmation(true));
  $('confirmCancel').addEventListener('click', () => closeConfirmation(false));
  $('confirmDialog').addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    e.preventDefault();
    closeConfirmation(false);
  });
}

async function installListeners() {
  const handlers = {
    'dictation://partial': dictationEvents['dictation://partial'],
    'dictation://final': dictationEvents['dictation://final'],
    'dictation://corrected': dictationEvents['dictation://corrected'],
    'ui://language': onLanguageEvent,
    'ui://tab': (payload) => switchTab(String(payload)),
    'dictation://status': dictationEvents['dictation://status'],
    'dictation://cleared': dictationEvents['dictation://cleared'],
    'dictation://error': dictationEvents['dictation://error'],
    'model://queue': modelEvents['model://queue'],
    'model://progress': modelEvents['model://progress'],
    'model://ready': modelEvents['model://ready'],
    'update://progress': onUpdateProgress,
    'model://selection': modelEvents['model://selection'],
  };
  try {
    for (const [event, handler] of Object.entries(handlers)) await listen(event, handler);
  } catch (err) {
    showError(err);
  }
}

async function start() {
  // The wizard offers the same speech languages as the settings tab.
  $('obSpeechLang').replaceChildren(...[...$('speechLang').options].map((o) => o.cloneNode(true)));
  bindControls();
  await loadSettings();
  await loadLocale();
  await fillUiLangs();
  await refreshPermissions();
  await refreshModels();
  await readHotkey();
  await refreshResident();
  await showVersion();
  await installListeners();
  try {
    const tr = await invoke('get_transcript');
    state.finals = tr && Array.isArray(tr.finals) ? tr.finals.slice() : [];
  } catch { /* the first poll catches up */ }
  renderLive();
  renderDictate();

  setInterval(poll, 500);
  setInterval(refreshPermissions, 1500);
  setInterval(refreshResident, 2000);
  setTimeout(() => checkUpdate(false), 3000);

  try {
    const st = await invoke('onboarding_status');
    if (st && !st.done) await openOnboarding();
  } catch { /* no wizard without a status */ }

  setInterval(() => {
    if (!$('tab-models').hidden) refreshModels();
  }, 4000);
}

start();
