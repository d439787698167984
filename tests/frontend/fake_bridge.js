// A stand-in for the desktop shell's page bridge, injected before the page's
// script. It answers commands from a small in-page backend (so answers settle
// as microtasks, which keeps fake timers deterministic), records every call,
// and lets the test emit events, replace handlers and hold answers back.
(() => {
  const setup = window.__fakeSetup || {};

  const catalogue = [
    { id: 'small', kind: 'stt', size_bytes: 190085487 },
    { id: 'turbo', kind: 'stt', size_bytes: 574041195 },
    { id: 'large', kind: 'stt', size_bytes: 1081000000 },
    { id: 'gemma', kind: 'llm', size_bytes: 2983944288 },
  ];

  const be = {
    settings: {
      keep_models: false, inject_enabled: true, copy_to_clipboard: false, lang: 'auto', ui_lang: 'en',
      theme: 'auto', hotkey: 'Alt+Super+KeyD', stt_model: 'turbo', llm_model: 'gemma', autostart: false,
      window_x: null, window_y: null, window_w: null, window_h: null, onboarding_done: true,
      ...(setup.settings || {}),
    },
    installed: setup.installed || ['turbo', 'gemma'],
    ram_gb: setup.ram_gb ?? 32,
    disk_used: setup.disk_used ?? 3558000000,
    perms: setup.perms || [
      { id: 'microphone', title: 'Mikrofon', reason: '…', granted: true },
      { id: 'accessibility', title: 'Erişilebilirlik', reason: '…', granted: true },
    ],
    transcript: { finals: [], stable: '', unstable: '', ...(setup.transcript || {}) },
    dictating: false,
    resident: setup.resident ?? false,
    autostart: setup.autostart ?? false,
    corrector: setup.corrector ?? true,
    locales: setup.locales || {},
    update: setup.update || { available: false, current: '0.3.0', latest: null, notes: null },
  };

  const display = (acc) => acc.split('+').map((tok) => ({
    Alt: '⌥', Option: '⌥', Cmd: '⌘', Command: '⌘', Meta: '⌘', Super: '⌘', Ctrl: '⌃', Control: '⌃', Shift: '⇧',
  }[tok] ?? tok.replace(/^(Key)+/, ''))).join('');

  const modelInfo = () => {
    const item = (c) => ({
      id: c.id, kind: c.kind, size_bytes: c.size_bytes, installed: be.installed.includes(c.id),
      selected: c.id === (c.kind === 'stt' ? be.settings.stt_model : be.settings.llm_model),
    });
    const stt = catalogue.filter((c) => c.kind === 'stt').map(item);
    return {
      device: { chip: 'Test CPU', ram_gb: be.ram_gb, cores: 8 },
      stt,
      llm: catalogue.filter((c) => c.kind === 'llm').map(item),
      recommended_stt: be.ram_gb > 15 ? 'turbo' : 'small',
      disk_used: be.disk_used,
      ready: stt.some((m) => m.selected && m.installed),
      any_stt_installed: stt.some((m) => m.installed),
    };
  };

  const fake = {
    be,
    calls: [],
    listeners: {},
    held: {},
    holds: new Set(),
    clipboard: [],
    emit(event, payload) {
      // As the shell's bridge does: a handler's error reaches the page's handlers.
      for (const h of fake.listeners[event] || []) {
        try {
          h({ event, payload });
        } catch (err) {
          window.dispatchEvent(new ErrorEvent('error', { error: err, message: String(err && err.message !== undefined ? err.message : err) }));
        }
      }
    },
    callsOf(cmd) { return fake.calls.filter((c) => c.cmd === cmd).map((c) => c.args); },
    hold(cmd) { fake.holds.add(cmd); },
    release(cmd, outcome = {}) {
      fake.holds.delete(cmd);
      for (const { resolve, reject, args } of fake.held[cmd] || []) {
        if ('error' in outcome) reject(outcome.error);
        else if ('value' in outcome) resolve(outcome.value);
        else {
          try { resolve(fake.handlers[cmd](args)); } catch (e) { reject(e); }
        }
      }
      fake.held[cmd] = [];
    },
    handlers: {
      locale({ lang }) {
        if (setup.localeFails) throw 'no locale';
        const doc = be.locales[lang] || be.locales.en;
        if (doc === undefined) throw 'no locale';
        return typeof doc === 'string' ? doc : JSON.stringify(doc);
      },
      app_info: () => ({ version: '0.3.0' }),
      set_theme({ theme }) { be.settings.theme = theme; return null; },
      set_ui_lang({ lang }) {
        be.settings.ui_lang = lang;
        const code = ['en', 'tr', 'es', 'fr', 'de', 'pt', 'ru', 'ja', 'zh', 'ar'].includes(lang) ? lang : 'en';
        // The service emits before it answers.
        fake.emit('ui://language', code);
        return null;
      },
      onboarding_status() {
        const info = modelInfo();
        const granted = (id) => be.perms.some((p) => p.id === id && p.granted);
        return {
          accessibility_ok: granted('accessibility'), any_stt: info.any_stt_installed, device: info.device,
          done: be.settings.onboarding_done, has_model: info.ready, llm: info.llm, mic_ok: granted('microphone'),
          recommended: info.recommended_stt, speech_lang: be.settings.lang, stt: info.stt, ui_lang: be.settings.ui_lang,
        };
      },
      finish_onboarding() { be.settings.onboarding_done = true; return null; },
      restart_onboarding() { be.settings.onboarding_done = false; return null; },
      get_settings: () => ({ ...be.settings }),
      model_info: () => modelInfo(),
      ui_languages: () => [['en', 'English'], ['tr', 'Türkçe'], ['es', 'Español'], ['fr', 'Français'],
        ['de', 'Deutsch'], ['pt', 'Português'], ['ru', 'Русский'], ['ja', '日本語'], ['zh', '中文'], ['ar', 'العربية']],
      copy_diagnostics: () => '/home/user/Library/Logs/Vellora/vellora.log',
      corrector_available: () => be.corrector,
      models_resident: () => be.resident,
      is_dictating: () => be.dictating,
      start_dictation() { return null; },
      stop_dictation() { be.dictating = false; return null; },
      get_transcript: () => ({ finals: be.transcript.finals.slice(), stable: be.transcript.stable, unstable: be.transcript.unstable }),
      set_transcript({ text }) {
        be.transcript.finals = text.split('\n').map((s) => s.trim()).filter(Boolean);
        return null;
      },
      clear_transcript() { be.transcript = { finals: [], stable: '', unstable: '' }; return null; },
      set_inject_enabled({ enabled }) { be.settings.inject_enabled = enabled; return null; },
      set_keep_models({ enabled }) { be.settings.keep_models = enabled; return null; },
      set_copy_to_clipboard({ enabled }) { be.settings.copy_to_clipboard = enabled; return null; },
      set_speech_lang({ lang }) { be.settings.lang = lang; return null; },
      open_permission_settings: () => null,
      permission_statuses: () => be.perms.map((p) => ({ ...p })),
      select_models({ stt, llm }) { be.settings.stt_model = stt; be.settings.llm_model = llm; return null; },
      delete_model({ id }) { be.installed = be.installed.filter((x) => x !== id); return null; },
      delete_all_models() { be.installed = []; return null; },
      download_model: () => null,
      cancel_download: () => null,
      open_log_folder: () => null,
      get_hotkey: () => ({ accelerator: be.settings.hotkey, display: display(be.settings.hotkey) }),
      set_hotkey({ accelerator }) { be.settings.hotkey = accelerator; return null; },
      set_autostart({ enabled }) { be.autostart = enabled; be.settings.autostart = enabled; return null; },
      autostart_enabled: () => be.autostart,
      check_update() { if (be.update instanceof Error || typeof be.update === 'string') throw String(be.update); return be.update; },
      install_update: () => new Promise(() => {}),
    },
  };

  // Commands that fail from the first call on: {command: error text}.
  for (const [cmd, message] of Object.entries(setup.fail || {})) {
    fake.handlers[cmd] = () => { throw message; };
  }

  window.__fake = fake;
  window.__VELLORA__ = {
    invoke(cmd, args) {
      fake.calls.push({ cmd, args: JSON.parse(JSON.stringify(args ?? {})) });
      return new Promise((resolve, reject) => {
        if (fake.holds.has(cmd)) {
          (fake.held[cmd] ||= []).push({ resolve, reject, args });
          return;
        }
        const handler = fake.handlers[cmd];
        if (!handler) {
          reject(`unknown command ${cmd}`);
          return;
        }
        try {
          resolve(handler(args ?? {}));
        } catch (e) {
          reject(e);
        }
      });
    },
    listen(event, handler) {
      fake.calls.push({ cmd: 'listen', args: { event } });
      (fake.listeners[event] ||= []).push(handler);
      return Promise.resolve(() => {});
    },
  };

  // The page's clipboard: record what is written; a test can make the async
  // API refuse so that the selection fallback is exercised.
  const clip = {
    writeText(text) {
      if (setup.clipboardRefuses) return Promise.reject(new DOMException('denied', 'NotAllowedError'));
      fake.clipboard.push({ via: 'api', text });
      return Promise.resolve();
    },
  };
  Object.defineProperty(navigator, 'clipboard', { value: clip, configurable: true });
  const execCommand = document.execCommand.bind(document);
  document.execCommand = (name, ...rest) => {
    if (name === 'copy') {
      const area = document.activeElement;
      fake.clipboard.push({ via: 'execCommand', text: area.value.slice(area.selectionStart, area.selectionEnd) });
      return true;
    }
    return execCommand(name, ...rest);
  };
})();
