// The dictation tab: live view and editor, the service's list winning, the
// start button, its hint, the set-up banner and the state pill.
import test from 'node:test';
import assert from 'node:assert/strict';
import { suite } from './harness.mjs';

const page = suite(test);

const liveText = (p) => p.page.locator('#panelBody').evaluate((n) => n.textContent.replace(/\s+/g, ' ').trim());
const segs = (p) => p.page.locator('#finals .seg').allInnerTexts();

test('dictation events build the live view while recording', async () => {
  const p = await page.open();
  await p.emit('dictation://status', 'recording');
  assert.equal(await p.hidden('#panelBody'), false);
  assert.equal(await p.hidden('#editor'), true);

  const steps = [
    { event: ['dictation://partial', { stable: 'hello', unstable: 'wor' }], text: 'hello wor', typing: true },
    { event: ['dictation://partial', { stable: 'hello world', unstable: '' }], text: 'hello world', typing: false },
    { event: ['dictation://partial', { unstable: 'only unstable' }], text: 'only unstable', typing: true },
    { event: ['dictation://final', 'Hello world.'], segs: ['Hello world.'], text: 'Hello world.', typing: false },
    { event: ['dictation://partial', { stable: 'second', unstable: 'one' }], text: 'Hello world. second one', typing: true },
    { event: ['dictation://final', 'Second one.'], segs: ['Hello world.', 'Second one.'], typing: false },
    { event: ['dictation://corrected', 'Second one!'], segs: ['Hello world.', 'Second one!'] },
    { event: ['dictation://partial', { stable: 'x', unstable: 'y' }], text: 'Hello world. Second one! x y' },
    { event: ['dictation://cleared', ''], text: 'Hello world. Second one!', typing: false },
  ];
  for (const s of steps) {
    await p.emit(...s.event);
    const label = JSON.stringify(s.event);
    if (s.text !== undefined) assert.equal(await liveText(p), s.text, label);
    if (s.segs) assert.deepEqual(await segs(p), s.segs, label);
    if (s.typing !== undefined) assert.equal(await p.hasClass('#live', 'typing'), s.typing, label);
  }
  await p.close();
});

test('a correction with no sentences changes nothing', async () => {
  const p = await page.open();
  await p.emit('dictation://corrected', 'Stray.');
  assert.deepEqual(await segs(p), []);
  assert.equal(await p.value('#editor'), '');
  assert.deepEqual(p.pageErrors, []);
  await p.close();
});

test('the service\'s list always wins over the page\'s own copy', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['One.', 'Two.'] } } });
  assert.equal(await p.value('#editor'), 'One. Two.', 'start-up reads the transcript');
  assert.equal(await p.text('#wordCount'), '2 words');

  // An event adds a sentence the service does not hold (yet): the next poll drops it.
  await p.emit('dictation://final', 'Three.');
  assert.equal(await p.value('#editor'), 'One. Two. Three.');
  await p.tick(500);
  assert.equal(await p.value('#editor'), 'One. Two.');

  // The service emptied: the page follows.
  await p.backend((be) => { be.transcript.finals = []; });
  await p.tick(500);
  assert.equal(await p.value('#editor'), '');
  assert.equal(await p.text('#wordCount'), '0 words');
  await p.backend((be) => { be.transcript.finals = ['Single']; });
  await p.tick(500);
  assert.equal(await p.text('#wordCount'), '1 word');
  await p.close();
});

test('editing: one write 500 ms after the last keystroke, and the user\'s text stays', async () => {
  const p = await page.open();
  const editor = p.page.locator('#editor');
  await editor.click();
  await p.page.keyboard.type('First line');
  await p.tick(400);
  await p.page.keyboard.type(' goes on');
  await p.tick(400);
  assert.deepEqual(await p.calls('set_transcript'), [], 'a keystroke restarts the wait');
  await p.page.keyboard.press('Enter');
  await p.page.keyboard.type('  second   line ');
  await p.tick(499);
  assert.deepEqual(await p.calls('set_transcript'), []);
  await p.tick(1);
  assert.deepEqual(await p.calls('set_transcript'), [{ text: 'First line goes on\n  second   line ' }]);

  // The service now holds two sentences; the poll keeps the user's own text
  // in the editor but counts the service's sentences.
  await p.tick(500);
  assert.equal(await p.value('#editor'), 'First line goes on\n  second   line ');
  assert.equal(await p.text('#wordCount'), '6 words');
  assert.equal((await p.calls('set_transcript')).length, 1, 'sent once');
  await p.close();
});

test('a failed write shows its error and keeps the editor\'s text', async () => {
  const p = await page.open();
  await p.fail('set_transcript', 'transcript is locked');
  await p.page.locator('#editor').fill('my words');
  await p.tick(500);
  assert.equal(await p.errorLine(), 'transcript is locked');
  await p.tick(500);
  assert.equal(await p.value('#editor'), 'my words');
  await p.close();
});

test('an edit is handed over before a session starts, and later sentences reach the editor', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Old text.'] } } });
  await p.page.locator('#editor').fill('Edited text.');
  await p.tick(100);
  // A hot-key start: the pending edit must not land during the session.
  await p.backend((be) => { be.dictating = true; });
  await p.emit('dictation://status', 'recording');
  assert.deepEqual(await p.calls('set_transcript'), [{ text: 'Edited text.' }]);
  await p.backend((be) => { be.transcript.finals.push('Spoken later.'); });
  await p.emit('dictation://final', 'Spoken later.');
  await p.tick(1000);
  assert.equal((await p.calls('set_transcript')).length, 1, 'no stale write during the session');

  await p.backend((be) => { be.dictating = false; });
  await p.emit('dictation://status', 'idle');
  await p.tick(500);
  assert.equal(await p.value('#editor'), 'Edited text. Spoken later.');
  await p.close();
});

test('Clear empties the transcript and a pending edit cannot bring it back', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Keep me.', 'And me.'] } } });
  await p.page.locator('#editor').fill('Keep me. And me. Typed');
  await p.click('#clearBtn');
  assert.equal((await p.calls('clear_transcript')).length, 1);
  assert.equal(await p.value('#editor'), '');
  assert.equal(await p.text('#wordCount'), '0 words');
  assert.equal(await p.attr('#editor', 'placeholder'), 'Start dictation and begin speaking… sentences will flow here.');
  await p.tick(1500);
  assert.deepEqual(await p.calls('set_transcript'), []);
  assert.equal(await p.value('#editor'), '');
  await p.close();
});

test('a failed Clear reports a UI error and keeps the transcript', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Still here.'] } } });
  await p.fail('clear_transcript', 'kilit');
  await p.click('#clearBtn');
  assert.equal(await p.shownError(), 'UI error: kilit');
  assert.equal(await p.value('#editor'), 'Still here.');
  await p.close();
});

test('a refused Clear sends the pending edit at once, so a later session keeps it', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Old.'] } } });
  await p.page.locator('#editor').fill('Old. Typed');
  await p.fail('clear_transcript', 'kilit');
  await p.click('#clearBtn');
  assert.equal(await p.shownError(), 'UI error: kilit');
  assert.deepEqual(await p.calls('set_transcript'), [{ text: 'Old. Typed' }]);

  await p.emit('dictation://status', 'recording');
  await p.emit('dictation://status', 'idle');
  await p.tick(1500);
  assert.equal(await p.value('#editor'), 'Old. Typed');
  assert.equal((await p.calls('set_transcript')).length, 1, 'sent once');
  await p.close();
});

test('Copy puts the editor\'s trimmed text on the clipboard, falling back when the API refuses', async (t) => {
  for (const refuses of [false, true]) {
    await t.test(refuses ? 'selection fallback' : 'clipboard API', async () => {
      const p = await page.open({ setup: { clipboardRefuses: refuses, transcript: { finals: ['Before.'] } } });
      await p.page.locator('#editor').fill('  copy this  \n');
      await p.click('#copyBtn');
      const clip = await p.page.evaluate(() => window.__fake.clipboard);
      assert.deepEqual(clip, [{ via: refuses ? 'execCommand' : 'api', text: 'copy this' }]);
      assert.equal(await p.errorLine(), null);
      await p.close();
    });
  }
});

test('Copy during a recording copies the editor, without sentences of the running session', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Earlier.'] } } });
  await p.emit('dictation://status', 'recording');
  await p.emit('dictation://final', 'Just now.');
  await p.page.locator('#copyBtn').click();
  await p.settle();
  assert.deepEqual(await p.page.evaluate(() => window.__fake.clipboard.map((c) => c.text)), ['Earlier.']);
  await p.close();
});

test('the state pill shows the first matching state', async (t) => {
  const cases = [
    { name: 'ready', setup: { resident: true }, state: 'ready', text: 'Ready' },
    { name: 'idle when models are not resident', setup: {}, state: 'idle', text: 'Idle' },
    { name: 'setup without a speech model', setup: { installed: ['gemma'], resident: true }, state: 'setup', text: 'Setup' },
    { name: 'setup without the microphone', setup: { perms: [{ id: 'microphone', granted: false }], resident: true }, state: 'setup', text: 'Setup' },
    {
      name: 'download without a percentage', setup: {}, state: 'setup', text: 'Downloading…',
      act: (p) => p.emit('model://queue', [{ id: 'large', status: 'downloading' }]),
    },
    {
      name: 'download with a percentage', setup: {}, state: 'setup', text: 'Downloading 37%',
      act: (p) => p.emit('model://progress', { id: 'large', downloaded: 10, total: 27, percent: 37 }),
    },
    {
      name: 'download finished', setup: { resident: true }, state: 'ready', text: 'Ready',
      act: async (p) => {
        await p.emit('model://progress', { id: 'large', downloaded: 10, total: 27, percent: 37 });
        await p.emit('model://queue', []);
      },
    },
    { name: 'loading beats downloading', setup: {}, state: 'setup', text: 'Preparing…',
      act: async (p) => { await p.emit('model://progress', { id: 'large', percent: 5 }); await p.emit('dictation://status', 'loading'); } },
    { name: 'recording beats everything', setup: { installed: [] }, state: 'recording', text: 'Recording',
      act: async (p) => { await p.emit('dictation://status', 'loading'); await p.emit('dictation://status', 'recording'); } },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: c.setup });
      if (c.act) await c.act(p);
      assert.equal(await p.attr('#headerPill', 'data-state'), c.state);
      assert.equal(await p.text('#headerPillText'), c.text);
      await p.close();
    });
  }
});

test('the dictation area: button, hint and set-up banner', async (t) => {
  const cases = [
    {
      name: 'ready', setup: {},
      label: 'Start dictation', disabled: false, hint: 'Shortcut: ⌥⌘D', banner: null,
    },
    {
      name: 'no speech model', setup: { installed: ['gemma'] },
      label: 'Start dictation', disabled: true,
      hint: 'Selected speech model is not downloaded yet — download it in Models.',
      banner: 'a speech model — finish setup.',
    },
    {
      name: 'no microphone', setup: { perms: [{ id: 'microphone', granted: false }, { id: 'accessibility', granted: true }] },
      label: 'Start dictation', disabled: true, hint: 'Shortcut: ⌥⌘D', banner: 'microphone permission — finish setup.',
    },
    {
      name: 'neither', setup: { installed: [], perms: [] },
      label: 'Start dictation', disabled: true,
      hint: 'Selected speech model is not downloaded yet — download it in Models.',
      banner: 'a speech model + microphone permission — finish setup.',
    },
    {
      name: 'selected model absent, another installed', setup: { installed: ['small'], settings: { stt_model: 'large' } },
      label: 'Start dictation', disabled: true,
      hint: 'Selected speech model is not downloaded yet — download it in Models.', banner: null,
    },
    {
      name: 'custom shortcut', setup: { settings: { hotkey: 'Control+Shift+Digit1' } },
      label: 'Start dictation', disabled: false, hint: 'Shortcut: ⌃⇧Digit1', banner: null,
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: c.setup });
      assert.equal(await p.text('#dictateBtnText'), c.label);
      assert.equal(await p.page.locator('#dictateBtn').isDisabled(), c.disabled);
      assert.equal((await p.text('#dictateHint')).replace(/\s+/g, ' '), c.hint);
      if (c.hint.startsWith('Shortcut')) assert.equal(await p.page.locator('#dictateHint #hkHint').count(), 1);
      assert.equal(await p.hidden('#setupBanner'), c.banner === null);
      if (c.banner) assert.equal(await p.text('#setupText'), c.banner);
      await p.close();
    });
  }
});

test('the set-up button leads to what is missing', async (t) => {
  const cases = [
    { name: 'no speech model', setup: { installed: [] }, tab: 'models' },
    { name: 'no microphone', setup: { perms: [{ id: 'microphone', granted: false }] }, tab: 'settings' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open({ setup: c.setup });
      await p.click('#setupBtn');
      assert.equal(await p.hidden(`#tab-${c.tab}`), false);
      assert.equal(await p.hidden('#tab-dictate'), true);
      await p.close();
    });
  }
});

test('start and stop from the window follow the session\'s events', async () => {
  const p = await page.open({ setup: { settings: { lang: 'tr' } } });
  await p.hold('start_dictation');
  await p.click('#dictateBtn');
  assert.deepEqual(await p.calls('start_dictation'), [{ lang: 'tr' }]);
  assert.equal(await p.text('#dictateBtnText'), 'Preparing model…');
  assert.equal(await p.page.locator('#dictateBtn').isDisabled(), true);
  await p.release('start_dictation', { value: null });

  await p.emit('dictation://status', 'loading');
  assert.equal(await p.text('#headerPillText'), 'Preparing…');
  await p.emit('dictation://status', 'recording');
  assert.equal(await p.text('#dictateBtnText'), 'Stop dictation');
  assert.equal(await p.hasClass('#dictateBtn', 'recording'), true);
  assert.equal(await p.text('#dictateHint'), '● Listening — typing into the focused app…');
  await p.backend((be) => { be.dictating = true; });

  await p.clearCalls();
  await p.click('#dictateBtn');
  assert.equal((await p.calls('stop_dictation')).length, 1);
  assert.equal(await p.text('#dictateBtnText'), 'Start dictation');
  assert.equal(await p.attr('#headerPill', 'data-state'), 'idle', 'models are released without keep-resident');

  await p.emit('dictation://status', 'idle');
  const names = await p.commandNames();
  assert.ok(names.includes('models_resident') && names.includes('model_info'), 'idle asks residency and catalogue');
  await p.close();
});

test('stopping keeps the models resident when the settings say so', async () => {
  const p = await page.open({ setup: { settings: { keep_models: true }, resident: true } });
  await p.emit('dictation://status', 'recording');
  await p.click('#dictateBtn');
  assert.equal(await p.attr('#headerPill', 'data-state'), 'ready');
  await p.close();
});

test('errors of a start: a rejected call and an error event', async (t) => {
  const cases = [
    { name: 'rejected call', act: async (p) => { await p.fail('start_dictation', 'no worker'); await p.click('#dictateBtn'); }, error: 'no worker' },
    { name: 'error event', act: (p) => p.emit('dictation://error', 'model load failed: bad magic'), error: 'model load failed: bad magic' },
    { name: 'empty error event', act: (p) => p.emit('dictation://error', ''), error: 'Unknown error' },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const p = await page.open();
      if (c.name !== 'rejected call') await p.emit('dictation://status', 'loading');
      await c.act(p);
      assert.equal(await p.errorLine(), c.error);
      assert.equal(await p.text('#dictateBtnText'), 'Start dictation');
      assert.equal(await p.page.locator('#dictateBtn').isDisabled(), false);
      await p.close();
    });
  }
});

test('a session started elsewhere turns the button within one poll', async () => {
  const p = await page.open({ setup: { transcript: { finals: ['Before.'] } } });
  await p.backend((be) => { be.dictating = true; });
  await p.tick(500);
  assert.equal(await p.text('#dictateBtnText'), 'Stop dictation');
  assert.equal(await p.hidden('#panelBody'), false);
  assert.equal(await p.hidden('#editor'), true);
  await p.backend((be) => { be.dictating = false; });
  await p.emit('dictation://partial', { stable: 'half', unstable: 'said' });
  await p.tick(500);
  assert.equal(await p.text('#dictateBtnText'), 'Start dictation');
  assert.equal(await p.hidden('#editor'), false);
  assert.equal(await p.text('#live'), '', 'a stopped session leaves no partial text');
  await p.close();
});

test('a recording session can always be stopped from the window', async () => {
  const p = await page.open();
  await p.backend((be) => { be.dictating = true; });
  await p.emit('dictation://status', 'recording');
  // The microphone permission disappears while recording.
  await p.backend((be) => { be.perms = [{ id: 'microphone', granted: false }]; });
  await p.tick(1500);
  assert.equal(await p.attr('#headerPill', 'data-state'), 'recording');
  assert.equal(await p.page.locator('#dictateBtn').isDisabled(), false);
  await p.close();
});

test('a finished download noticed by the poll refreshes the catalogue', async () => {
  const p = await page.open({ setup: { installed: ['gemma'] } });
  await p.emit('model://queue', [{ id: 'turbo', status: 'downloading' }]);
  await p.backend((be) => { be.installed.push('turbo'); });
  await p.tick(500);
  assert.equal(await p.page.locator('#dictateBtn').isDisabled(), false);
  assert.equal(await p.hidden('#setupBanner'), true);
  await p.close();
});
