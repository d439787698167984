'use strict';
// Drives the page bridge from the page's side and reports what it saw
// through the command "report".
const V = window.__VELLORA__;
const report = (text) => V.invoke('report', { text });

(async () => {
  await report('loaded ' + typeof V.invoke + ' ' + typeof V.listen);
  const echoed = await V.invoke('echo', { text: 'merhaba ğüş', n: 3, nested: { list: [1, null, true] } });
  await report('echo ' + JSON.stringify(echoed));
  try {
    await V.invoke('fail', {});
    await report('fail resolved');
  } catch (e) {
    await report('fail rejected ' + JSON.stringify(e));
  }
  try {
    await V.invoke('no_such_command');
    await report('unknown resolved');
  } catch (e) {
    await report('unknown rejected ' + e);
  }
  try {
    await V.invoke('dropped');
  } catch (e) {
    await report('dropped rejected ' + e);
  }
  try {
    await V.invoke('echo', [1, 2]);
  } catch (e) {
    await report('array args rejected ' + e);
  }
  // Pings the first listener has had; each event reaches every listener in
  // one go, so once the first has it, so has the second (when listening).
  let pings = 0;
  let onPing = () => {};
  const pinged = (n) => new Promise((resolve) => {
    onPing = () => { if (pings >= n) resolve(); };
    onPing();
  });
  await V.listen('test://ping', (e) => {
    report('listener1 ' + e.event + ' ' + JSON.stringify(e.payload));
    ++pings;
    onPing();
  });
  const unlisten = await V.listen('test://ping', (e) => report('listener2 ' + JSON.stringify(e.payload)));
  await V.listen('test://other', () => report('other listener called'));
  await V.invoke('ping_me');
  await pinged(1);
  unlisten();
  await V.invoke('ping_me');
  await pinged(2);
  await report('style ' + getComputedStyle(document.body).getPropertyValue('--fixture-mark').trim());
  await report('done');
})().catch((e) => report('page error ' + e));
