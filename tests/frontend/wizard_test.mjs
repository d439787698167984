// The first-run wizard: opening, navigation and its checks, the package
// download, the test dictation, skipping, finishing and restarting.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite } from './harness.mjs';

const page = suite(test);
const MB = 1048576;
const NOT_DONE = { onboarding_done: false };

/** What the wizard shows: the visible step and its head and foot. */
function view(p) {
  return p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const shownSteps = [...document.querySelectorAll('.ob-step')].filter((s) => !s.hidden).map((s) => Number(s.dataset.step));
    const dots = (cls) => [...$('obDots').children].filter((d) => d.classList.contains(cls)).map((d) => Number(d.dataset.step));
    return {
      open: !$('onboarding').hidden,
      steps: shownSteps,
      title: $('obTitle').textContent,
      sub: $('obSub').textContent,
      active: dots('active'),
      done: dots('done'),
      back: !$('obBack').hidden,
      skip: !$('obSkip').hidden,
      next: `${$('obNext').textContent}${$('obNext').disabled ? ' (disabled)' : ''}`,
    };
  });
}

async function openWizard(setup = {}) {
  const p = await page.open({ setup: { ...setup, settings: { ...NOT_DONE, ...(setup.settings || {}) } } });
  return p;
}

async function toStep3(p) {
  await p.click('#obNext');
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [3]);
}

test('the wizard opens at start-up only while set-up is not done', async (t) => {
  const cases = [
    { name: 'not done', setup: { settings: { onboarding_done: false } }, open: true },
    { name: 'done', setup: { settings: { onboarding_done: true } }, open: false },
    { name: 'status unreadable', setup: { settings: { onboarding_done: false }, fail: { onboarding_status: 'x' } }, open: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: c.setup });
      assert.equal((await view(p)).open, c.open);
      await p.close();
    });
  }
});

test('step 1 presets both languages from the status', async () => {
  const p = await openWizard({ settings: { ui_lang: 'tr', lang: 'de' } });
  assert.deepEqual(await view(p), {
    open: true, steps: [1], title: 'Choose your language', sub: 'Step 1 of 4 · Interface and speech language',
    active: [1], done: [], back: false, skip: true, next: 'Continue',
  });
  assert.equal(await p.value('#obUiLang'), 'tr');
  assert.equal(await p.value('#obSpeechLang'), 'de');
  assert.equal(await p.page.locator('#obSpeechLang option').count(), 11);
  assert.equal(await p.text('#obSpeechLang option[value="auto"]'), 'Otomatik algıla', 'texts of the stored language');
  await p.close();
});

test('empty stored languages select English and auto-detect', async () => {
  const p = await openWizard({ settings: { ui_lang: '', lang: '' } });
  assert.equal(await p.value('#obUiLang'), 'en');
  assert.equal(await p.value('#obSpeechLang'), 'auto');
  await p.close();
});

test('navigation through the four steps', async () => {
  const p = await openWizard();
  const expected = [
    { steps: [2], title: 'Allow access', sub: 'Step 2 of 4 · macOS permissions', active: [2], done: [1], back: true, skip: true, next: 'Continue' },
    { steps: [3], title: 'Download a speech model', sub: 'Step 3 of 4 · One-time download, works offline', active: [3], done: [1, 2], back: true, skip: true, next: 'Continue' },
    { steps: [4], title: 'Try it out', sub: 'Step 4 of 4 · Say a sentence', active: [4], done: [1, 2, 3], back: true, skip: false, next: 'Finish' },
  ];
  for (const want of expected) {
    await p.click('#obNext');
    assert.deepEqual(await view(p), { open: true, ...want });
  }
  assert.equal(await p.text('#obMicText'), 'Click the circle and say a sentence');

  await p.clearCalls();
  await p.click('#obBack');
  await p.click('#obBack');
  assert.deepEqual((await view(p)).steps, [2]);
  assert.deepEqual(await p.calls('permission_statuses'), [{}], 'entering step 2 draws its rows');
  await p.click('#obBack');
  assert.deepEqual((await view(p)).steps, [1]);

  await p.clearCalls();
  await toStep3(p);
  await p.click('#obNext');
  await p.click('#obNext');
  assert.equal((await view(p)).open, false);
  assert.deepEqual(await p.calls('finish_onboarding'), [{}]);
  assert.equal(await p.errorLine(), null, 'finishing shows no notice');
  await p.close();
});

test('step 2 needs the microphone permission, as the service reports it', async () => {
  const p = await openWizard({ perms: [{ id: 'microphone', granted: false }, { id: 'accessibility', granted: false }] });
  await p.click('#obNext');
  const rowsText = () => p.page.locator('#obPerms .perm-row').allInnerTexts();
  assert.equal((await rowsText()).length, 2);
  await p.click('#obPerms [data-id="microphone"] button');
  assert.deepEqual(await p.calls('open_permission_settings'), [{ id: 'microphone' }]);

  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [2]);
  assert.equal(await p.text('#obNotice'), 'Microphone permission is required to continue.', 'said on the card');
  assert.equal(await p.errorLine(), null);

  // Granted meanwhile: the rows still offer Grant, but Continue passes.
  await p.backend((be) => { be.perms[0].granted = true; });
  assert.ok((await rowsText())[0].includes('Grant'));
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [3]);
  assert.equal(await p.hidden('#obNotice'), true);
  await p.close();
});

test('an unreadable status does not hold Continue back', async () => {
  const p = await openWizard({ perms: [{ id: 'microphone', granted: false }], installed: [] });
  await p.fail('onboarding_status', 'settings unreadable');
  await p.click('#obNext');
  await p.click('#obNext');
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [4]);
  await p.close();
});

test('step 3 needs a speech model', async () => {
  const p = await openWizard({ installed: [] });
  await toStep3(p);
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [3]);
  assert.equal(await p.text('#obNotice'), 'Download a speech model to continue.');
  assert.equal(await p.errorLine(), null);
  await p.backend((be) => { be.installed = ['small']; });
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [4]);
  await p.close();
});

test('package cards: sizes, the recommendation and what is installed', async (t) => {
  const cases = [
    { name: 'big machine, nothing installed', setup: { installed: [], ram_gb: 32 }, full: '3,4 GB', light: '181 MB', badge: true, done: [] },
    { name: 'small machine, light installed', setup: { installed: ['small'], ram_gb: 8 }, full: '3,4 GB', light: '181 MB', badge: false, done: ['obLight'] },
    { name: 'full installed', setup: { installed: ['turbo', 'gemma'] }, full: '3,4 GB', light: '181 MB', badge: true, done: ['obFull'] },
    { name: 'status unreadable: default sizes', setup: { installed: [], fail: { onboarding_status: 'x' } }, full: '3,4 GB', light: '181 MB', badge: false, done: [], restart: true },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      let p;
      if (c.restart) {
        p = await page.open({ setup: c.setup });
        await p.click('[data-tab="settings"]');
        await p.click('#restartSetupBtn');
      } else {
        p = await openWizard(c.setup);
      }
      await toStep3(p);
      assert.equal(await p.text('#obFullSize'), c.full);
      assert.equal(await p.text('#obLightSize'), c.light);
      assert.equal(await p.hidden('#obFullBadge'), !c.badge);
      const done = await p.page.locator('.ob-pkg.done').evaluateAll((n) => n.map((x) => x.id));
      assert.deepEqual(done, c.done);
      await p.close();
    });
  }
});

test('choosing a package that is already installed moves on at once', async () => {
  const p = await openWizard({ installed: ['small'] });
  await toStep3(p);
  await p.click('#obLight');
  assert.deepEqual(await p.calls('download_model'), []);
  assert.deepEqual((await view(p)).steps, [4]);
  assert.equal(await p.hidden('#obProgress'), true);
  await p.close();
});

test('the light package: progress, then its model ready ends the step', async () => {
  const p = await openWizard({ installed: [] });
  await toStep3(p);
  await p.click('#obLight');
  assert.deepEqual(await p.calls('download_model'), [{ id: 'small' }]);
  assert.equal(await p.text('#obProgText'), '0%');
  assert.deepEqual((await view(p)).next, 'Continue (disabled)');
  assert.equal(await p.page.locator('#obFull').isDisabled(), true);
  assert.equal(await p.hasClass('#obLight', 'selected'), true);

  await p.emit('model://progress', { id: 'small', downloaded: 80 * MB, total: 181 * MB + 20000, percent: 42 });
  assert.equal(await p.text('#obProgText'), '42% · 80/181 MB');
  assert.equal(await p.page.locator('#obBar').evaluate((n) => n.style.width), '42%');
  assert.equal(await p.text('#headerPillText'), 'Downloading 42%', 'the page handles the event too');

  await p.backend((be) => { be.installed = ['small']; });
  await p.emit('model://ready', 'small');
  assert.deepEqual((await view(p)).steps, [4]);
  assert.equal(await p.hidden('#obProgress'), true);
  assert.equal((await view(p)).next, 'Finish');
  await p.close();
});

test('the full package requests only what is missing', async () => {
  const p = await openWizard({ installed: ['turbo'] });
  await toStep3(p);
  await p.click('#obFull');
  assert.deepEqual(await p.calls('download_model'), [{ id: 'gemma' }]);
  await p.backend((be) => { be.installed.push('gemma'); });
  await p.emit('model://ready', 'gemma');
  assert.deepEqual((await view(p)).steps, [4]);
  await p.close();
});

test('the full package: the first model ready ends the wait, the bar keeps its value', async () => {
  const p = await openWizard({ installed: [] });
  await toStep3(p);
  await p.click('#obFull');
  assert.deepEqual(await p.calls('download_model'), [{ id: 'turbo' }, { id: 'gemma' }]);
  await p.emit('model://progress', { id: 'turbo', downloaded: 547 * MB, total: 547 * MB, percent: 100 });
  await p.backend((be) => { be.installed = ['turbo']; });
  await p.emit('model://ready', 'turbo');
  assert.deepEqual((await view(p)).steps, [3]);
  assert.equal((await view(p)).next, 'Continue');
  assert.equal(await p.page.locator('#obFull').isDisabled(), false);
  assert.equal(await p.hidden('#obProgress'), false);
  assert.equal(await p.text('#obProgText'), '100% · 547/547 MB');

  // The service goes on with gemma; its progress no longer moves the wizard.
  await p.emit('model://progress', { id: 'gemma', downloaded: 10 * MB, total: 2846 * MB, percent: 0 });
  assert.equal(await p.text('#obProgText'), '100% · 547/547 MB');
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [4], 'a speech model is installed');
  await p.close();
});

test('a refused download shows the wizard\'s message and requests nothing more', async () => {
  const p = await openWizard({ installed: [], fail: { download_model: 'bağlantı yok' } });
  await toStep3(p);
  await p.click('#obFull');
  assert.deepEqual(await p.calls('download_model'), [{ id: 'turbo' }]);
  assert.equal(await p.hidden('#obModelError'), false);
  assert.equal(await p.text('#obModelError'),
    'Download failed. Your network may block the model server — try another network, or finish setup later.');
  assert.equal(await p.page.locator('#obLight').isDisabled(), false);
  assert.equal((await view(p)).next, 'Continue');

  // A second try hides the old message.
  await p.handle('download_model', () => null);
  await p.click('#obLight');
  assert.equal(await p.hidden('#obModelError'), true);
  await p.close();
});

test('a download that fails later ends the wait: the error line, the message under the cards', async () => {
  const p = await openWizard({ installed: [] });
  await toStep3(p);
  await p.click('#obLight');
  assert.equal(await p.page.locator('#obFull').isDisabled(), true);
  await p.emit('dictation://error', 'Model indirilemedi: HTTP 503 — internet bağlantınızı kontrol edin');
  assert.equal(await p.errorLine(), 'Model indirilemedi: HTTP 503 — internet bağlantınızı kontrol edin');
  assert.equal(await p.text('#obModelError'),
    'Download failed. Your network may block the model server — try another network, or finish setup later.');
  assert.equal(await p.page.locator('#obFull').isDisabled(), false);
  assert.equal(await p.hidden('#obProgress'), true);
  assert.equal((await view(p)).next, 'Continue');
  await p.close();
});

test('a download cancelled meanwhile ends the wait when it leaves the queue', async () => {
  const p = await openWizard({ installed: [] });
  await toStep3(p);
  await p.click('#obLight');
  await p.emit('model://queue', [{ id: 'small', status: 'downloading' }]);
  await p.emit('model://queue', []);
  assert.equal(await p.page.locator('#obLight').isDisabled(), false);
  assert.equal(await p.hidden('#obModelError'), true, 'a cancel is no failure');
  assert.equal((await view(p)).next, 'Continue');
  await p.close();
});

/** Opens the wizard at step 4 with the test's backend behaviour in place. */
async function atStep4(setup, startHandler) {
  const p = await openWizard(setup);
  await toStep3(p);
  await p.click('#obNext');
  if (startHandler) await p.handle('start_dictation', startHandler);
  await p.clearCalls();
  return p;
}

test('test dictation: how long it listens and what it shows', async (t) => {
  const cases = [
    { name: 'nothing said', spoken: null, stopAt: 8000, result: 'No speech detected — check the microphone and try again.', empty: true },
    { name: 'a sentence at once', spoken: ['Merhaba', 'dünya.'], stopAt: 2500, result: 'Merhaba dünya.', empty: false },
    { name: 'two characters are not enough', spoken: ['Hm'], stopAt: 8000, result: 'Hm', empty: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const start = c.spoken
        ? `() => { __fake.be.dictating = true; __fake.be.transcript.finals = ${JSON.stringify(c.spoken)}; return null; }`
        : '() => { __fake.be.dictating = true; return null; }';
      const p = await atStep4({ settings: { lang: 'tr' } }, start);
      await p.click('#obMic');
      assert.equal(await p.hasClass('#obMic', 'recording'), true);
      assert.equal(await p.text('#obMicText'), 'Listening… speak now');
      assert.equal((await view(p)).next, 'Finish (disabled)');
      assert.deepEqual((await p.commandNames()).slice(0, 4), ['get_transcript', 'set_inject_enabled', 'clear_transcript', 'start_dictation']);
      assert.deepEqual(await p.calls('set_inject_enabled'), [{ enabled: false }]);
      assert.deepEqual(await p.calls('start_dictation'), [{ lang: 'tr' }]);

      await p.tick(c.stopAt - 1);
      assert.deepEqual(await p.calls('stop_dictation'), []);
      await p.tick(1);
      assert.deepEqual(await p.calls('stop_dictation'), [{}]);
      assert.equal(await p.hidden('#obResult'), true);
      await p.tick(400);
      assert.equal(await p.text('#obResult'), c.result);
      assert.equal(await p.hasClass('#obResult', 'empty'), c.empty);
      assert.equal(await p.hasClass('#obMic', 'recording'), false);
      assert.equal((await view(p)).next, 'Finish');
      assert.deepEqual((await p.calls('set_inject_enabled')).at(-1), { enabled: true });
      assert.equal((await p.calls('clear_transcript')).length, 2);
      await p.close();
    });
  }
});

test('a failing test shows its error and still restores typing and the transcript', async () => {
  const p = await atStep4({ settings: { inject_enabled: false }, transcript: { finals: ['Keep this.', 'And this.'] } },
    () => { throw 'mikrofon açılamadı'; });
  await p.click('#obMic');
  assert.equal(await p.text('#obResult'), 'mikrofon açılamadı');
  assert.equal(await p.hasClass('#obResult', 'empty'), true);
  assert.deepEqual(await p.calls('set_inject_enabled'), [{ enabled: false }, { enabled: false }]);
  assert.deepEqual(await p.page.evaluate(() => window.__fake.be.transcript.finals), ['Keep this.', 'And this.']);
  await p.close();
});

test('a test keeps the user\'s transcript and typing setting', async () => {
  const p = await atStep4({ transcript: { finals: ['My notes.'] } },
    '() => { __fake.be.dictating = true; __fake.be.transcript.finals = ["Test sentence."]; return null; }');
  await p.page.locator('#obMic').focus();
  await p.page.keyboard.press('Enter');
  await p.settle();
  assert.equal(await p.hasClass('#obMic', 'recording'), true, 'Enter starts the test');
  await p.page.keyboard.press(' ');
  await p.settle();
  assert.equal((await p.calls('start_dictation')).length, 1, 'no second test while one runs');
  await p.tick(2900);
  assert.equal(await p.text('#obResult'), 'Test sentence.');
  assert.deepEqual(await p.page.evaluate(() => window.__fake.be.transcript.finals), ['My notes.']);
  assert.equal(await p.page.evaluate(() => window.__fake.be.settings.inject_enabled), true);
  await p.close();
});

test('Skip marks set-up done and shows a notice for 5 s', async () => {
  const p = await openWizard();
  await p.click('#obNext');
  await p.click('#obSkip');
  assert.equal((await view(p)).open, false);
  assert.deepEqual(await p.calls('finish_onboarding'), [{}]);
  assert.equal(await p.errorLine(), 'Setup skipped — you can finish it later in Settings.');
  await p.tick(4999);
  assert.notEqual(await p.errorLine(), null);
  await p.tick(1);
  assert.equal(await p.errorLine(), null);

  const settings = await p.page.evaluate(() => window.__fake.be.settings);
  await p.close();
  const again = await page.open({ setup: { settings } });
  assert.equal((await view(again)).open, false, 'the next start opens no wizard');
  await again.close();
});

test('closing refreshes the catalogue when none is known yet', async () => {
  const p = await openWizard({ fail: { model_info: 'busy' } });
  await p.handle('model_info', () => ({ stt: [], llm: [], recommended_stt: 'small', disk_used: 0, ready: false, any_stt_installed: false }));
  await p.clearCalls();
  await p.click('#obSkip');
  assert.ok((await p.commandNames()).includes('model_info'));
  assert.equal(await p.hidden('#setupBanner'), false);
  await p.close();
});

test('Restart setup opens a working wizard, also when it did not open at start-up', async () => {
  const p = await page.open();
  assert.equal((await view(p)).open, false);
  await p.click('[data-tab="settings"]');
  await p.click('#restartSetupBtn');
  assert.deepEqual(await p.calls('restart_onboarding'), [{}]);
  assert.deepEqual(await view(p), {
    open: true, steps: [1], title: 'Choose your language', sub: 'Step 1 of 4 · Interface and speech language',
    active: [1], done: [], back: false, skip: true, next: 'Continue',
  });
  assert.equal(await p.attr('#onboarding', 'data-bound'), '1');
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [2]);
  await p.click('#obSkip');

  // A second restart starts again at step 1, with each control bound once.
  await p.click('#restartSetupBtn');
  assert.deepEqual((await view(p)).steps, [1]);
  await p.clearCalls();
  await p.click('#obNext');
  assert.deepEqual((await view(p)).steps, [2]);
  assert.equal((await p.calls('permission_statuses')).length, 1);
  await p.close();
});

test('a failed Restart setup shows the error and opens nothing', async () => {
  const p = await page.open({ setup: { fail: { restart_onboarding: 'read-only settings' } } });
  await p.click('[data-tab="settings"]');
  await p.click('#restartSetupBtn');
  assert.equal(await p.errorLine(), 'read-only settings');
  assert.equal((await view(p)).open, false);
  await p.close();
});

test('language choices in the wizard', async () => {
  const p = await openWizard({ settings: { lang: 'de' } });
  await p.page.locator('#obSpeechLang').selectOption('fr');
  await p.settle();
  assert.deepEqual(await p.calls('set_speech_lang'), [{ lang: 'fr' }]);
  assert.equal(await p.value('#speechLang'), 'fr', 'the window starts dictation in the language chosen here');

  await p.clearCalls();
  await p.page.locator('#obUiLang').selectOption('tr');
  await p.settle();
  assert.deepEqual(await p.calls('set_ui_lang'), [{ lang: 'tr' }]);
  assert.ok((await p.calls('locale')).every((a) => a.lang === 'tr'));
  assert.equal(await p.text('[data-tab="dictate"]'), 'Dikte');
  assert.equal(await p.value('#obUiLang'), 'tr');
  assert.equal(await p.value('#obSpeechLang'), 'fr');
  assert.equal((await view(p)).title, 'Choose your language', 'keys the document lacks keep their English text');
  await p.close();
});
