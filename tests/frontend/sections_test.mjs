// The models and settings tabs: catalogue rows, downloads, selection,
// switches, the shortcut capture, permissions, updates, troubleshooting,
// data and the footer.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite } from './harness.mjs';

const page = suite(test);

async function openTab(tab, opts) {
  const p = await page.open(opts);
  await p.click(`[data-tab="${tab}"]`);
  return p;
}

/** Each row of a model list as {id, selected, name, desc, actions}. */
const rows = (p, list) => p.page.locator(`#${list} .model-row`).evaluateAll((nodes) => nodes.map((n) => ({
  id: n.dataset.id,
  selected: n.classList.contains('selected'),
  name: n.querySelector('.m-name').innerText.replace(/\s+/g, ' ').trim(),
  badges: [...n.querySelectorAll('.badge')].map((b) => `${b.textContent}/${b.classList[1]}`),
  desc: n.querySelector('.m-desc')?.textContent ?? null,
  actions: [...n.querySelectorAll('.m-actions > *')].map((a) => `${a.className}:${a.textContent}${a.disabled ? ' (disabled)' : ''}`),
})));

test('size texts: whole MB below 1000, then GB with a comma decimal', async () => {
  const p = await openTab('models');
  const MB = 1048576;
  const cases = [
    [0, '0 MB'], [undefined, '0 MB'], [0.4 * MB, '0 MB'], [999 * MB, '999 MB'], [999.49 * MB, '999 MB'],
    [999.5 * MB, '1,0 GB'], [190085487, '181 MB'], [574041195, '547 MB'], [1081000000, '1,0 GB'],
    [2983944288, '2,8 GB'], [1049 * MB, '1,0 GB'], [1050 * MB, '1,1 GB'], [12345 * MB, '12,3 GB'],
  ];
  for (const [bytes, text] of cases) {
    await p.backend((be, b) => { be.disk_used = b; }, bytes ?? null);
    await p.emit('model://selection', '');
    assert.equal(await p.text('#diskUsed'), text, `${bytes} bytes`);
  }
  await p.close();
});

test('model rows: names, badges, descriptions and controls', async () => {
  const p = await openTab('models', { setup: { installed: ['turbo', 'gemma'] } });
  assert.deepEqual(await rows(p, 'sttList'), [
    { id: 'small', selected: false, name: 'Small Fast', badges: ['Fast/badge-cyan'], desc: 'Lowest latency, low RAM', actions: ['m-prog num:181 MB', 'btn-sm-primary:Download'] },
    { id: 'turbo', selected: true, name: 'Medium Recommended Balanced', badges: ['Recommended/badge-emerald', 'Balanced/badge-slate'], desc: 'Good accuracy and speed', actions: ['m-del:✕'] },
    { id: 'large', selected: false, name: 'Large Accurate', badges: ['Accurate/badge-slate'], desc: 'Highest accuracy, slower · 16 GB+ recommended', actions: ['m-prog num:1,0 GB', 'btn-sm-primary:Download'] },
  ]);
  assert.deepEqual(await rows(p, 'llmList'), [
    { id: 'gemma', selected: true, name: 'LLM Recommended', badges: ['Recommended/badge-emerald'], desc: 'Fixes recognition errors, better punctuation', actions: ['m-del:✕'] },
    { id: 'off', selected: false, name: 'Off Fastest', badges: ['Fastest/badge-slate'], desc: 'No correction', actions: [] },
  ]);
  assert.equal(await p.attr('#sttList [data-id="turbo"] .m-del', 'title'), 'Delete model');
  assert.equal(await p.hidden('#llmNote'), true);
  await p.close();
});

test('the recommendation follows the machine, and a missing corrector shows the note', async () => {
  const p = await openTab('models', { setup: { ram_gb: 8, corrector: false } });
  const recommended = await p.page.locator('#sttList .model-row:has(.badge-emerald)').evaluateAll((n) => n.map((x) => x.dataset.id));
  assert.deepEqual(recommended, ['small']);
  assert.equal(await p.hidden('#llmNote'), false);
  assert.equal(await p.text('#llmNote'), 'Correction engine unavailable on this install — dictation still works, correction is skipped.');
  await p.close();
});

test('selecting rows sends both models, the other taken from the settings', async (t) => {
  const cases = [
    { name: 'speech row', settings: {}, click: '#sttList [data-id="small"]', args: { stt: 'small', llm: 'gemma' } },
    { name: 'speech row, corrector off', settings: { llm_model: 'off' }, click: '#sttList [data-id="large"]', args: { stt: 'large', llm: 'off' } },
    { name: 'speech row, corrector empty', settings: { llm_model: '' }, click: '#sttList [data-id="large"]', args: { stt: 'large', llm: 'gemma' } },
    { name: 'corrector row', settings: { stt_model: 'small' }, click: '#llmList [data-id="gemma"] .m-desc', args: { stt: 'small', llm: 'gemma' } },
    { name: 'Off row', settings: {}, click: '#llmList [data-id="off"]', args: { stt: 'turbo', llm: 'off' } },
    { name: 'Off row, no speech model', settings: { stt_model: '' }, click: '#llmList [data-id="off"]', args: { stt: '', llm: 'off' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openTab('models', { setup: { settings: c.settings } });
      await p.clearCalls();
      await p.click(c.click);
      assert.deepEqual(await p.calls('select_models'), [c.args]);
      const names = await p.commandNames();
      assert.ok(names.indexOf('model_info') > names.indexOf('select_models'));
      assert.ok(names.lastIndexOf('models_resident') > names.indexOf('model_info'), 'catalogue, then residency');
      await p.close();
    });
  }
});

test('the Off row is selected by the settings and the page follows its own selection', async () => {
  const p = await openTab('models', { setup: { settings: { llm_model: 'off' } } });
  assert.deepEqual((await rows(p, 'llmList')).map((r) => [r.id, r.selected]), [['gemma', false], ['off', true]]);
  await p.click('#llmList [data-id="gemma"]');
  assert.deepEqual((await rows(p, 'llmList')).map((r) => [r.id, r.selected]), [['gemma', true], ['off', false]]);
  // The next speech selection carries the corrector just chosen.
  await p.click('#sttList [data-id="small"]');
  assert.deepEqual((await p.calls('select_models')).at(-1), { stt: 'small', llm: 'gemma' });
  await p.close();
});

test('a failed selection shows the error and still refreshes', async () => {
  const p = await openTab('models');
  await p.fail('select_models', 'bilinmeyen model: small');
  await p.clearCalls();
  await p.click('#sttList [data-id="small"]');
  assert.equal(await p.errorLine(), 'bilinmeyen model: small');
  assert.ok((await p.commandNames()).includes('models_resident'));
  await p.close();
});

test('queued and running downloads: row controls, the pill and cancelling', async () => {
  const p = await openTab('models', { setup: { installed: ['turbo', 'gemma'] } });
  await p.emit('model://queue', [{ id: 'large', status: 'downloading' }, { id: 'small', status: 'queued' }, { bogus: true }]);
  const byId = Object.fromEntries((await rows(p, 'sttList')).map((r) => [r.id, r.actions]));
  assert.deepEqual(byId.small, ['m-prog num:181 MB · Queued', 'btn-sm-primary:Queued (disabled)', 'm-cancel:✕']);
  assert.deepEqual(byId.large, ['m-prog num:1,0 GB', 'btn-sm-primary:Downloading… (disabled)', 'm-cancel:✕']);
  assert.equal(await p.attr('#sttList [data-id="small"] .m-cancel', 'title'), 'Cancel download');
  assert.equal(await p.text('#headerPillText'), 'Downloading…');

  await p.emit('model://progress', { id: 'large', downloaded: 500, total: 1000, percent: 50 });
  assert.equal(await p.text('#headerPillText'), 'Downloading 50%');
  assert.ok(!(await p.text('#sttList')).includes('%'), 'rows show no percentage');

  await p.clearCalls();
  await p.click('#sttList [data-id="small"] .m-cancel');
  assert.deepEqual(await p.commandNames(), ['cancel_download', 'model_info', 'corrector_available']);
  assert.deepEqual(await p.calls('cancel_download'), [{ id: 'small' }]);

  await p.emit('model://queue', 'not a list');
  assert.equal(await p.text('#headerPillText'), 'Idle');
  assert.deepEqual((await rows(p, 'sttList')).find((r) => r.id === 'small').actions, ['m-prog num:181 MB', 'btn-sm-primary:Download']);
  await p.close();
});

test('a download click shows "Starting…" until the lists are drawn again', async () => {
  const p = await openTab('models', { setup: { installed: ['turbo', 'gemma'] } });
  await p.page.evaluate(() => { document.getElementById('error').hidden = false; });
  await p.hold('download_model');
  await p.click('#sttList [data-id="small"] .btn-sm-primary');
  assert.equal(await p.text('#sttList [data-id="small"] .btn-sm-primary'), 'Starting…');
  assert.equal(await p.page.locator('#sttList [data-id="small"] .btn-sm-primary').isDisabled(), true);
  assert.equal(await p.errorLine(), null, 'the error line is cleared');
  assert.deepEqual(await p.calls('download_model'), [{ id: 'small' }]);
  assert.deepEqual(await p.calls('select_models'), [], 'the button does not select its row');
  await p.release('download_model', { value: null });
  assert.deepEqual((await rows(p, 'sttList')).find((r) => r.id === 'small').actions,
    ['m-prog num:181 MB · Queued', 'btn-sm-primary:Queued (disabled)', 'm-cancel:✕']);
  await p.close();
});

test('a refused download shows the error and leaves the row as it was', async () => {
  const p = await openTab('models', { setup: { installed: ['turbo', 'gemma'] } });
  await p.fail('download_model', 'bilinmeyen model: small');
  await p.click('#sttList [data-id="small"] .btn-sm-primary');
  assert.equal(await p.errorLine(), 'bilinmeyen model: small');
  assert.deepEqual((await rows(p, 'sttList')).find((r) => r.id === 'small').actions, ['m-prog num:181 MB', 'btn-sm-primary:Download']);
  await p.close();
});

test('deleting a model: the command, a refresh, and errors as UI errors', async () => {
  const p = await openTab('models', { setup: { installed: ['turbo', 'gemma'] } });
  await p.click('#llmList [data-id="gemma"] .m-del');
  assert.deepEqual(await p.calls('delete_model'), [{ id: 'gemma' }]);
  assert.deepEqual(await p.calls('select_models'), []);
  assert.deepEqual((await rows(p, 'llmList')).find((r) => r.id === 'gemma').actions, ['m-prog num:2,8 GB', 'btn-sm-primary:Download']);

  await p.fail('delete_model', 'Permission denied (os error 13)');
  await p.click('#sttList [data-id="turbo"] .m-del');
  assert.equal(await p.shownError(), 'UI error: Permission denied (os error 13)');
  await p.close();
});

test('settings are loaded into the controls', async (t) => {
  const cases = [
    {
      name: 'stored values', setup: { settings: { inject_enabled: false, copy_to_clipboard: true, keep_models: true, lang: 'de' }, autostart: true },
      want: { inject: false, copy: true, keep: true, autostart: true, lang: 'de' },
    },
    {
      name: 'login item read fails: the setting counts', setup: { settings: { autostart: true, lang: '' }, fail: { autostart_enabled: 'no' } },
      want: { inject: true, copy: false, keep: false, autostart: true, lang: 'auto' },
    },
    {
      name: 'the login item wins over the setting', setup: { settings: { autostart: true }, autostart: false },
      want: { inject: true, copy: false, keep: false, autostart: false, lang: 'auto' },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: c.setup });
      const got = {
        inject: await p.page.locator('#injectToggle').isChecked(),
        copy: await p.page.locator('#copyToggle').isChecked(),
        keep: await p.page.locator('#keepToggle').isChecked(),
        autostart: await p.page.locator('#autostartToggle').isChecked(),
        lang: await p.value('#speechLang'),
      };
      assert.deepEqual(got, c.want);
      await p.close();
    });
  }
});

test('switches and the speech language call their commands at once', async () => {
  const p = await openTab('settings');
  await p.click('#injectToggle');
  await p.click('#copyToggle');
  await p.click('#keepToggle');
  await p.click('#autostartToggle');
  await p.page.locator('#speechLang').selectOption('ja');
  await p.settle();
  assert.deepEqual(await p.calls('set_inject_enabled'), [{ enabled: false }]);
  assert.deepEqual(await p.calls('set_copy_to_clipboard'), [{ enabled: true }]);
  assert.deepEqual(await p.calls('set_keep_models'), [{ enabled: true }]);
  assert.deepEqual(await p.calls('set_autostart'), [{ enabled: true }]);
  assert.deepEqual(await p.calls('set_speech_lang'), [{ lang: 'ja' }]);

  // The start button uses the speech language and the stop button the keep switch.
  await p.click('[data-tab="dictate"]');
  await p.click('#dictateBtn');
  assert.deepEqual(await p.calls('start_dictation'), [{ lang: 'ja' }]);
  await p.close();
});

test('a failing switch command reaches the error line; the login switch turns back', async () => {
  const p = await openTab('settings');
  await p.fail('set_keep_models', 'kilit');
  await p.click('#keepToggle');
  assert.equal(await p.shownError(), 'UI error: kilit');

  await p.fail('set_autostart', 'çalıştırılabilir yol bulunamadı');
  await p.click('#autostartToggle');
  assert.equal(await p.page.locator('#autostartToggle').isChecked(), false);
  assert.equal(await p.errorLine(), 'çalıştırılabilir yol bulunamadı');
  await p.close();
});

test('shortcut capture builds accelerators from modifiers and the key code', async (t) => {
  const cases = [
    { keys: ['Alt+Meta+KeyD'], want: 'Alt+Super+KeyD' },
    { keys: ['Shift+Control+F5'], want: 'Control+Shift+F5' },
    { keys: ['Meta+Shift+Alt+Control+Digit1'], want: 'Alt+Super+Control+Shift+Digit1' },
    { keys: ['KeyA', 'Shift', 'Control', 'Control+Space'], want: 'Control+Space' },
  ];
  for (const c of cases) {
    await t.test(c.keys.join(', '), async () => {
      const p = await openTab('settings');
      await p.click('#hotkeyChange');
      assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), 'true');
      assert.equal(await p.value('#hotkeyInput'), 'Press keys…');
      for (const key of c.keys.slice(0, -1)) {
        await p.page.keyboard.press(key);
        await p.settle();
        assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), 'true', `${key} is ignored`);
      }
      await p.page.keyboard.press(c.keys.at(-1));
      await p.settle();
      assert.deepEqual(await p.calls('set_hotkey'), [{ accelerator: c.want }]);
      assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), null);
      assert.ok((await p.calls('get_hotkey')).length >= 2, 'the field is read again');
      await p.close();
    });
  }
});

test('capture: keys do not reach the page, Escape cancels, Reset works mid-capture', async () => {
  const p = await openTab('settings');
  await p.page.locator('#hotkeyInput').click();
  assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), 'true', 'a click on the field starts the capture');
  const prevented = await p.page.evaluate(() => {
    const e = new KeyboardEvent('keydown', { key: 'a', code: 'KeyA', bubbles: true, cancelable: true });
    document.body.dispatchEvent(e);
    return e.defaultPrevented;
  });
  assert.equal(prevented, true);
  await p.page.keyboard.press('Escape');
  await p.settle();
  assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), null);
  assert.equal(await p.value('#hotkeyInput'), '⌥⌘D');
  assert.deepEqual(await p.calls('set_hotkey'), []);

  await p.click('#hotkeyChange');
  await p.click('#hotkeyReset');
  assert.deepEqual(await p.calls('set_hotkey'), [{ accelerator: 'Alt+Super+KeyD' }]);
  assert.equal(await p.attr('#hotkeyInput', 'data-capturing'), null);
  await p.page.keyboard.press('Alt+KeyX');
  await p.settle();
  assert.equal((await p.calls('set_hotkey')).length, 1, 'no capture after Reset');
  await p.close();
});

test('a refused shortcut shows the service\'s error and the field shows the stored one', async () => {
  const p = await openTab('settings', { setup: { settings: { hotkey: 'Control+Shift+KeyK' } } });
  await p.fail('set_hotkey', 'kısayol kaydedilemedi: AlreadyRegistered');
  await p.click('#hotkeyChange');
  await p.page.keyboard.press('Alt+KeyQ');
  await p.settle();
  assert.equal(await p.errorLine(), 'kısayol kaydedilemedi: AlreadyRegistered');
  assert.equal(await p.value('#hotkeyInput'), '⌃⇧K');
  assert.equal(await p.text('#hkHint'), '⌃⇧K');
  await p.close();
});

test('permission rows, Grant and Open permissions', async () => {
  const p = await openTab('settings', {
    setup: {
      perms: [
        { id: 'microphone', granted: false },
        { id: 'accessibility', granted: false },
      ],
    },
  });
  const permRows = () => p.page.locator('#permissions .perm-row').evaluateAll((n) => n.map((r) => ({
    id: r.dataset.id, granted: r.classList.contains('granted'), text: r.innerText.replace(/\s+/g, ' ').trim(),
  })));
  assert.deepEqual((await permRows()).map((r) => r.text), [
    'Microphone To hear what you dictate Grant',
    'Accessibility To type the text into other apps Grant',
  ]);
  await p.click('#permissions [data-id="accessibility"] button');
  assert.deepEqual(await p.calls('open_permission_settings'), [{ id: 'accessibility' }]);

  // Granted in System Settings: the next refresh redraws the row and enables the start button.
  await p.backend((be) => { be.perms[0].granted = true; });
  await p.tick(1500);
  assert.deepEqual((await permRows()).map((r) => r.granted), [true, false]);
  assert.ok((await permRows())[0].text.endsWith('Granted'));
  assert.equal(await p.page.locator('#dictateBtn').isDisabled(), false);

  await p.clearCalls();
  await p.click('#grantAllBtn');
  assert.deepEqual(await p.commandNames(), ['permission_statuses', 'open_permission_settings']);
  assert.deepEqual(await p.calls('open_permission_settings'), [{ id: 'accessibility' }]);

  await p.fail('open_permission_settings', 'open failed');
  await p.click('#permissions [data-id="accessibility"] button');
  assert.equal(await p.shownError(), 'UI error: open failed');
  await p.close();
});

test('a permission row under the pointer is not rebuilt while nothing changes', async () => {
  const p = await openTab('settings', { setup: { perms: [{ id: 'accessibility', granted: false }] } });
  const before = await p.page.locator('#permissions button').elementHandle();
  await p.tick(3000);
  assert.equal(await before.evaluate((n) => n.isConnected), true);
  await p.close();
});

test('update line: silent and manual checks', async (t) => {
  const available = { available: true, current: '0.3.0', latest: '0.4.1', notes: 'Fixes.' };
  const cases = [
    { name: 'newer with notes', update: available, line: 'Update available: v0.4.1 (current v0.3.0)', notes: 'Fixes.', install: true },
    { name: 'newer without notes', update: { ...available, notes: null }, line: 'Update available: v0.4.1 (current v0.3.0)', notes: null, install: true },
    { name: 'up to date', update: { available: false, current: '0.3.0', latest: null, notes: null }, line: 'Up to date · v0.3.0', notes: null, install: false },
    { name: 'silent failure', update: 'Could not fetch a valid release JSON from the remote', line: 'Update check failed', notes: null, install: false, error: null },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openTab('settings', { setup: { update: c.update } });
      assert.equal(await p.text('#updateStatus'), '', 'empty until the first check returns');
      await p.tick(2999);
      assert.deepEqual(await p.calls('check_update'), []);
      await p.tick(1);
      assert.equal(await p.text('#updateStatus'), c.line);
      assert.equal(await p.hidden('#updateNotes'), c.notes === null);
      if (c.notes) assert.equal(await p.text('#updateNotes'), c.notes);
      assert.equal(await p.hidden('#updateInstallBtn'), !c.install);
      if ('error' in c) assert.equal(await p.errorLine(), c.error);
      await p.close();
    });
  }
});

test('a manual check says "Checking…" and reports a failure in the error line too', async () => {
  const p = await openTab('settings');
  await p.hold('check_update');
  await p.click('#updateCheckBtn');
  assert.equal(await p.text('#updateStatus'), 'Checking…');
  await p.release('check_update', { error: 'network unreachable' });
  assert.equal(await p.text('#updateStatus'), 'Update check failed');
  assert.equal(await p.errorLine(), 'network unreachable');
  await p.close();
});

test('installing an update: progress, and a failure that gives the buttons back', async () => {
  const p = await openTab('settings', { setup: { update: { available: true, current: '0.3.0', latest: '0.4.0', notes: null } } });
  await p.tick(3000);
  await p.hold('install_update');
  await p.click('#updateInstallBtn');
  assert.equal(await p.page.locator('#updateCheckBtn').isDisabled(), true);
  assert.equal(await p.page.locator('#updateInstallBtn').isDisabled(), true);
  assert.equal(await p.hidden('#updateProgress'), false);
  assert.equal(await p.text('#updateStatus'), 'Downloading update…');

  await p.emit('update://progress', { downloaded: 420, percent: 42, total: 1000 });
  assert.equal(await p.text('#updateStatus'), 'Downloading update… 42%');
  assert.equal(await p.page.locator('#updateFill').evaluate((n) => n.style.width), '42%');
  await p.emit('update://progress', { downloaded: 1, total: null });
  assert.equal(await p.text('#updateStatus'), 'Downloading update… 0%');

  await p.release('install_update', { error: 'no_update' });
  assert.equal(await p.errorLine(), 'no_update');
  assert.equal(await p.page.locator('#updateCheckBtn').isDisabled(), false);
  assert.equal(await p.page.locator('#updateInstallBtn').isDisabled(), false);
  assert.equal(await p.hidden('#updateProgress'), true);
  await p.close();
});

test('Copy diagnostics reads "Copied ✓" for 2 s; a failure shows the error', async () => {
  const p = await openTab('settings');
  await p.click('#copyDiagBtn');
  assert.equal((await p.calls('copy_diagnostics')).length, 1);
  assert.equal(await p.text('#copyDiagBtn'), 'Copied ✓');
  await p.tick(1999);
  assert.equal(await p.text('#copyDiagBtn'), 'Copied ✓');
  await p.tick(1);
  assert.equal(await p.text('#copyDiagBtn'), 'Copy diagnostics');

  await p.fail('copy_diagnostics', 'clipboard busy');
  await p.click('#copyDiagBtn');
  assert.equal(await p.errorLine(), 'clipboard busy');
  assert.equal(await p.text('#copyDiagBtn'), 'Copy diagnostics');

  await p.fail('open_log_folder', 'xdg-open missing');
  await p.click('#openLogsBtn');
  assert.equal(await p.errorLine(), 'xdg-open missing');
  await p.close();
});

test('Report a problem copies diagnostics and opens a mail with the localised body', async (t) => {
  const cases = [
    { name: 'English document', setup: {}, body: 'Describe the issue:\n\n\n---\nDiagnostics were copied to your clipboard — paste them here (Cmd+V).' },
    {
      name: 'document without report_body', setup: { localeFails: true }, failCopy: true,
      body: 'Sorunu kısaca anlatın:\n\n\n---\nTanılama bilgisi panoya kopyalandı; buraya yapıştırabilirsiniz (Ctrl/Cmd+V).',
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await openTab('settings', { setup: c.setup });
      const cdp = await p.context.newCDPSession(p.page);
      await cdp.send('Page.enable');
      let giveUp;
      const opened = new Promise((resolve, reject) => {
        cdp.on('Page.frameRequestedNavigation', (e) => resolve(e.url));
        giveUp = setTimeout(() => reject(new Error('no mail was opened')), 30_000);
      }).finally(() => clearTimeout(giveUp));
      if (c.failCopy) await p.fail('copy_diagnostics', 'busy');
      await p.click('#reportBtn');
      const url = new URL(await opened);
      assert.equal(url.protocol, 'mailto:');
      assert.equal(url.pathname, 'destek@vellora.ai');
      assert.equal(url.searchParams.get('subject'), 'Vellora AI — Sorun bildirimi');
      assert.equal(url.searchParams.get('body'), c.body);
      assert.ok(!url.search.includes('+'), 'spaces are percent-encoded');
      assert.equal((await p.calls('copy_diagnostics')).length, 1);
      assert.equal(await p.errorLine(), null);
      assert.ok(p.page.url().endsWith('/index.html'), 'the page itself stays');
      await p.close();
    });
  }
});

test('Delete all models asks first', async (t) => {
  for (const accept of [false, true]) {
    await t.test(accept ? 'confirmed' : 'cancelled', async () => {
      const p = await openTab('settings');
      const engineDialogs = [];
      p.page.on('dialog', (d) => { engineDialogs.push(d.type()); return d.dismiss(); });
      await p.clearCalls();
      await p.click('#resetDataBtn');
      assert.equal(await p.text('#confirmTitle'), 'Vellora AI');
      assert.equal(await p.text('#confirmText'), 'Delete all downloaded models?');
      assert.deepEqual(await p.calls(), [], 'nothing is sent while the question is open');
      await p.click(accept ? '#confirmOk' : '#confirmCancel');
      assert.equal(await p.hidden('#confirmDialog'), true);
      assert.deepEqual(engineDialogs, [], 'the page asks itself');
      const names = await p.commandNames();
      if (accept) {
        assert.equal(names[0], 'delete_all_models');
        assert.ok(names.includes('model_info') && names.includes('models_resident'));
        assert.equal(await p.attr('#headerPill', 'data-state'), 'setup');
      } else {
        assert.deepEqual(names, []);
      }
      await p.close();
    });
  }
});

test('the footer shows the version, or the plain name when it cannot be read', async (t) => {
  await t.test('version', async () => {
    const p = await page.open();
    assert.equal(await p.text('#appVersion'), 'Vellora AI · v0.3.0');
    await p.close();
  });
  await t.test('failure', async () => {
    const p = await page.open({ setup: { fail: { app_info: 'no' } } });
    assert.equal(await p.text('#appVersion'), 'Vellora AI');
    await p.close();
  });
});

test('choosing another interface language reloads texts, the list and the permission rows', async () => {
  const p = await openTab('settings');
  assert.equal(await p.value('#uiLang'), 'en');
  assert.deepEqual(await p.page.locator('#uiLang option').allInnerTexts(),
    ['English', 'Türkçe', 'Español', 'Français', 'Deutsch', 'Português', 'Русский', '日本語', '中文', 'العربية']);
  await p.clearCalls();
  await p.page.locator('#uiLang').selectOption('tr');
  await p.settle();
  assert.deepEqual(await p.calls('set_ui_lang'), [{ lang: 'tr' }]);
  assert.deepEqual(await p.calls('locale'), [{ lang: 'tr' }, { lang: 'tr' }], 'once by the page, once by the event');
  assert.ok((await p.calls('get_settings')).length >= 1, 'the event reloads the settings');
  assert.equal(await p.attr('html', 'lang'), 'tr');
  assert.equal(await p.text('[data-tab="models"]'), 'Modeller');
  assert.equal(await p.value('#uiLang'), 'tr');
  assert.equal(await p.text('#permissions [data-id="microphone"] .perm-name'), 'Mikrofon');
  assert.equal(await p.text('#permissions [data-id="microphone"] .state-ok'), 'İzin verildi');
  await p.close();
});
