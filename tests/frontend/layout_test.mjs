// The page shell: start-up order, texts, themes, tabs, the error line, and
// screenshots of the window in both themes.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { suite, artifacts, root, EN } from './harness.mjs';

const page = suite(test);

const LISTENERS = [
  'dictation://partial', 'dictation://final', 'dictation://corrected', 'ui://language', 'ui://tab',
  'dictation://status', 'dictation://cleared', 'dictation://error', 'model://queue', 'model://progress',
  'model://ready', 'update://progress', 'model://selection',
];

test('start-up runs its steps in order, then the timers keep the page current', async () => {
  const p = await page.open();
  assert.deepEqual(await p.commandNames(), [
    'get_settings', 'autostart_enabled', 'locale', 'ui_languages', 'permission_statuses', 'model_info',
    'corrector_available', 'get_hotkey', 'models_resident', 'app_info',
    ...LISTENERS.map((e) => `listen ${e}`),
    'get_transcript', 'onboarding_status',
  ]);
  assert.deepEqual(await p.calls('locale'), [{ lang: 'en' }]);

  // Counts of the timed commands over 4 s, the models tab hidden.
  await p.clearCalls();
  await p.tick(4000);
  const count = async (cmd) => (await p.calls(cmd)).length;
  assert.equal(await count('get_transcript'), 8);
  assert.equal(await count('is_dictating'), 8);
  assert.equal(await count('permission_statuses'), 2);
  assert.equal(await count('models_resident'), 2);
  assert.equal(await count('check_update'), 1, 'one silent update check after 3 s');
  assert.equal(await count('model_info'), 0, 'the catalogue is not polled while its tab is hidden');

  await p.click('[data-tab="models"]');
  await p.clearCalls();
  await p.tick(8000);
  assert.equal(await count('model_info'), 2, 'the catalogue is polled every 4 s on its tab');
  assert.equal(await count('check_update'), 0);
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('texts come from the locale document; without one, elements show their key names', async (t) => {
  const cases = [
    { name: 'document loaded', setup: {}, tabs: ['Dictate', 'Models', 'Settings'] },
    { name: 'locale fails', setup: { localeFails: true }, tabs: ['tab_dictate', 'tab_models', 'tab_settings'] },
    { name: 'locale is not JSON', setup: { locales: { en: '{"ui": oops' } }, tabs: ['tab_dictate', 'tab_models', 'tab_settings'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: { ...c.setup, resident: true } });
      assert.deepEqual(await p.page.locator('.tab-btn').allInnerTexts(), c.tabs);
      // The script's own texts keep their English fallbacks.
      assert.equal(await p.text('#headerPillText'), 'Ready');
      assert.equal(await p.text('#dictateBtnText'), 'Start dictation');
      assert.deepEqual(await p.page.locator('[data-theme-opt]').allInnerTexts(), ['A', '☀', '☾']);
      assert.equal(await p.text('#wordCount'), '0 words');
      await p.emit('dictation://status', 'recording');
      assert.equal(await p.text('#headerPillText'), 'Recording');
      await p.close();
    });
  }
});

test('the interface language sets the page language but never the text direction', async () => {
  const p = await page.open({ setup: { settings: { ui_lang: 'ar' } } });
  assert.deepEqual(await p.calls('locale'), [{ lang: 'ar' }]);
  assert.equal(await p.attr('html', 'lang'), 'ar');
  assert.equal(await p.page.evaluate(() => getComputedStyle(document.body).direction), 'ltr');
  // Arabic has no document in this fixture set: the page falls back to the English one the service sends.
  assert.equal(await p.text('[data-tab="models"]'), 'Models');
  await p.close();
});

test('"ui://tab" switches tabs; an unknown name shows none', async () => {
  const p = await page.open();
  const shown = () => p.page.evaluate(() => [...document.querySelectorAll('.tab-content')].filter((n) => !n.hidden).map((n) => n.id));
  const active = () => p.page.evaluate(() => [...document.querySelectorAll('.tab-btn.active-tab')].map((n) => n.dataset.tab));
  assert.deepEqual(await shown(), ['tab-dictate']);

  await p.clearCalls();
  await p.emit('ui://tab', 'models');
  assert.deepEqual([await shown(), await active()], [['tab-models'], ['models']]);
  assert.ok((await p.calls('model_info')).length >= 1, 'entering models refreshes the catalogue');

  await p.clearCalls();
  await p.emit('ui://tab', 'settings');
  assert.deepEqual([await shown(), await active()], [['tab-settings'], ['settings']]);
  assert.ok((await p.calls('permission_statuses')).length >= 1, 'entering settings refreshes the permissions');

  await p.emit('ui://tab', 'bogus');
  assert.deepEqual([await shown(), await active()], [[], []]);

  await p.click('[data-tab="dictate"]');
  assert.deepEqual([await shown(), await active()], [['tab-dictate'], ['dictate']]);
  await p.close();
});

test('the stored theme is applied, "auto" from the system preference', async (t) => {
  const cases = [
    { stored: 'light', system: 'dark', shown: 'light', active: 'light' },
    { stored: 'dark', system: 'light', shown: 'dark', active: 'dark' },
    { stored: 'auto', system: 'light', shown: 'light', active: 'auto' },
    { stored: 'auto', system: 'dark', shown: 'dark', active: 'auto' },
    { stored: '', system: 'light', shown: 'light', active: 'auto' },
    { stored: 'system', system: 'dark', shown: 'dark', active: 'auto' },
  ];
  for (const c of cases) {
    await t.test(`${c.stored || '(empty)'} on a ${c.system} system`, async () => {
      const p = await page.open({ setup: { settings: { theme: c.stored } }, colorScheme: c.system });
      assert.equal(await p.attr('html', 'data-theme'), c.shown);
      assert.deepEqual(await p.page.locator('[data-theme-opt].active').evaluateAll((n) => n.map((x) => x.dataset.themeOpt)), [c.active]);
      await p.close();
    });
  }
});

test('"auto" follows a change of the system appearance; a fixed theme does not', async () => {
  const p = await page.open({ setup: { settings: { theme: 'auto' } }, colorScheme: 'dark' });
  await p.page.emulateMedia({ colorScheme: 'light' });
  await p.until(() => document.documentElement.dataset.theme === 'light');

  await p.click('[data-theme-opt="dark"]');
  await p.page.emulateMedia({ colorScheme: 'dark' });
  await p.page.emulateMedia({ colorScheme: 'light' });
  await p.settle();
  assert.equal(await p.attr('html', 'data-theme'), 'dark');
  await p.close();
});

test('a theme click shows at once, is stored, and a failed store keeps the look with an error', async () => {
  const p = await page.open({ setup: { settings: { theme: 'dark' } } });
  await p.hold('set_theme');
  await p.click('[data-theme-opt="light"]');
  assert.equal(await p.attr('html', 'data-theme'), 'light', 'shown before the command returns');
  assert.deepEqual(await p.calls('set_theme'), [{ theme: 'light' }]);
  await p.release('set_theme', { error: 'settings folder is read-only' });
  assert.equal(await p.attr('html', 'data-theme'), 'light');
  assert.equal(await p.shownError(), 'UI error: settings folder is read-only');

  await p.click('[data-theme-opt="auto"]');
  assert.deepEqual((await p.calls('set_theme')).at(-1), { theme: 'auto' });
  assert.equal(await p.attr('html', 'data-theme'), 'dark', 'auto on a dark system');
  await p.close();
});

test('errors that escape the script reach the error line', async () => {
  const p = await page.open();
  await p.page.evaluate(() => {
    const script = document.createElement('script');
    script.textContent = 'throw new Error("boom")';
    document.body.append(script);
  });
  assert.equal(await p.shownError(), 'UI error: boom');
  await p.page.evaluate(() => { Promise.reject(new Error('lost promise')); });
  await p.until(() => document.getElementById('error').textContent === 'UI error: lost promise');
  await p.close();
});

test('every text key the page uses exists in the English locale document', async () => {
  const { ui } = EN;
  const html = fs.readFileSync(path.join(root, 'dist/index.html'), 'utf8');
  const js = fs.readFileSync(path.join(root, 'dist/app.js'), 'utf8');
  const keys = new Set([
    ...[...html.matchAll(/data-i18n(?:-title)?="([^"]+)"/g)].map((m) => m[1]),
    ...[...js.matchAll(/\bt\('([a-z0-9_]+)'/g)].map((m) => m[1]),
    // ['key', 'fallback'] pairs; keys hold an underscore, unlike model lists such as ['turbo', 'gemma'].
    ...[...js.matchAll(/\['([a-z0-9]+_[a-z0-9_]+)', '[^']*'\]/g)].map((m) => m[1]),
    ...['small', 'turbo', 'large', 'gemma', 'off'].map((id) => `model_${id}`),
    ...['microphone', 'accessibility'].flatMap((id) => [`perm_${id}`, `perm_${id}_reason`]),
    ...[1, 2, 3, 4].flatMap((n) => [`ob_step${n}_title`, `ob_step${n}_sub`]),
    'report_body',
  ]);
  const missing = [...keys].filter((k) => typeof ui[k] !== 'string' || ui[k] === '');
  assert.deepEqual(missing, []);
});

test('model and permission rows lay their parts out on one line, and a marked row has a border', async (t) => {
  const p = await page.open({ setup: { perms: [{ id: 'microphone', granted: true }, { id: 'accessibility', granted: false }] } });
  // Vertical centres of a row's parts, and the row's top border width.
  const look = (row, parts) => p.page.locator(row).first().evaluate((n, sel) => ({
    centres: sel.map((s) => {
      const r = n.querySelector(s).getBoundingClientRect();
      return r.top + r.height / 2;
    }),
    border: parseFloat(getComputedStyle(n).borderTopWidth),
  }), parts);
  const cases = [
    { name: 'selected model row', tab: 'models', row: '#sttList .model-row.selected', parts: ['.radio', '.m-main', '.m-actions'] },
    { name: 'model row to download', tab: 'models', row: '#sttList .model-row:not(.selected)', parts: ['.radio', '.m-main', '.m-actions'] },
    { name: 'granted permission row', tab: 'settings', row: '#permissions .perm-row.granted', parts: ['.perm-icon', '.perm-text', '.state-ok'] },
    { name: 'permission row to grant', tab: 'settings', row: '#permissions .perm-row:not(.granted)', parts: ['.perm-icon', '.perm-text', 'button'] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await p.click(`[data-tab="${c.tab}"]`);
      const { centres, border } = await look(c.row, c.parts);
      for (const y of centres) assert.ok(Math.abs(y - centres[0]) <= 2, `centres ${centres} are not on one line`);
      assert.ok(border > 0, 'the row has a border to colour');
    });
  }
  await p.close();
});

test('screenshots of the window in light and dark', async () => {
  fs.mkdirSync(artifacts, { recursive: true });
  const setup = {
    resident: true,
    installed: ['turbo', 'gemma'],
    transcript: { finals: ['Vellora turns speech into text on this machine.', 'Nothing leaves your computer.'] },
    perms: [
      { id: 'microphone', granted: true },
      { id: 'accessibility', granted: false },
    ],
    update: { available: true, current: '0.3.0', latest: '0.4.0', notes: 'Faster start-up and a new corrector.' },
  };
  for (const scheme of ['light', 'dark']) {
    const p = await page.open({ setup, colorScheme: scheme });
    await p.tick(3100);
    const shot = async (name) => p.page.screenshot({ path: path.join(artifacts, `${name}-${scheme}.png`), animations: 'disabled' });
    await shot('dictate');
    await p.emit('dictation://status', 'recording');
    await p.emit('dictation://partial', { stable: 'and the live line', unstable: 'follows as you speak' });
    await shot('recording');
    await p.emit('dictation://status', 'idle');
    await p.click('[data-tab="models"]');
    await p.emit('model://queue', [{ id: 'large', status: 'downloading' }, { id: 'small', status: 'queued' }]);
    await p.emit('model://progress', { id: 'large', downloaded: 1, total: 2, percent: 42 });
    await shot('models');
    await p.click('[data-tab="settings"]');
    await shot('settings');
    await p.page.locator('#updateBlock').scrollIntoViewIfNeeded();
    await shot('settings-updates');
    await p.close();

    const w = await page.open({ setup: { ...setup, installed: [], settings: { onboarding_done: false } }, colorScheme: scheme });
    const wshot = (name) => w.page.screenshot({ path: path.join(artifacts, `${name}-${scheme}.png`), animations: 'disabled' });
    await w.click('#obNext');
    await w.backend((be) => { be.perms[0].granted = false; });
    await w.click('#obNext');
    await wshot('wizard-permissions');
    await w.backend((be) => { be.perms[0].granted = true; });
    await w.click('#obNext');
    await w.click('#obLight');
    await w.emit('model://progress', { id: 'small', downloaded: 76 * 1048576, total: 181 * 1048576, percent: 42 });
    await wshot('wizard-download');
    await w.backend((be) => { be.installed = ['small']; });
    await w.emit('model://ready', 'small');
    await w.handle('start_dictation', '() => { __fake.be.transcript.finals = ["Hello from the test."]; return null; }');
    await w.click('#obMic');
    await w.tick(3000);
    await wshot('wizard-test');
    await w.close();
  }
});
