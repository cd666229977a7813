// Plays a live HLS stream with hls.js in headless Chromium until it has played a number
// of seconds, and past a number of discontinuities when asked (a job started again),
// and prints one JSON line: the playback time when playing began and at the end, the
// seconds actually played (the player's played ranges: a jump to the live edge or over
// a gap plays nothing), the discontinuities played past, the wall seconds that took, how
// often the player waited for data, the fatal error if one happened, and the first
// non-fatal ones. A loaded machine may slow the browser's clock, so the player gets three
// times the seconds of wall time. Exits 0 when it played that far without a fatal error.
// Usage: node play-hls.mjs URL SECONDS [DISCONTINUITIES]
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { chromium } from 'playwright-core';

const require = createRequire(import.meta.url);
const [url, secondsText = '20', discontinuitiesText = '0'] = process.argv.slice(2);
const seconds = Number(secondsText);
const discontinuities = Number(discontinuitiesText);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tessaline-chromium-'));

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--autoplay-policy=no-user-gesture-required'],
});
let result;
try {
  const page = context.pages()[0] || await context.newPage();
  await page.setContent('<video id="v" muted playsinline></video>');
  await page.addScriptTag({ path: require.resolve('hls.js/dist/hls.min.js') });
  result = await page.evaluate(async ({ url, seconds, discontinuities }) => {
    if (!Hls.isSupported())
      return { fatal: 'hls.js is not supported in this browser' };
    const video = document.getElementById('v');
    const hls = new Hls();
    const errors = [];
    let fatal = null;
    hls.on(Hls.Events.ERROR, (_, data) => {
      if (data.fatal)
        fatal = `${data.type}: ${data.details}`;
      else if (errors.length < 10)
        errors.push(data.details);
    });
    let crossed = 0;
    hls.on(Hls.Events.FRAG_CHANGED, (_, data) => { crossed = Math.max(crossed, data.frag.cc); });
    hls.on(Hls.Events.MANIFEST_PARSED, () => video.play().catch((e) => { fatal = `play: ${e}`; }));
    hls.loadSource(url);
    hls.attachMedia(video);
    const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
    const startBy = Date.now() + 60000;
    while (video.currentTime === 0 && !fatal && Date.now() < startBy)
      await sleep(100);
    const start = video.currentTime;
    const began = Date.now();
    let waits = 0;
    video.addEventListener('waiting', () => ++waits);
    const played = () => {
      let sum = 0;
      for (let i = 0; i < video.played.length; ++i)
        sum += video.played.end(i) - video.played.start(i);
      return sum;
    };
    while ((played() < seconds || crossed < discontinuities) && Date.now() < began + 3 * seconds * 1000 && !fatal)
      await sleep(250);
    return { start, end: video.currentTime, played: played(), crossed, wall: (Date.now() - began) / 1000, waits,
             fatal, errors, levels: hls.levels.length };
  }, { url, seconds, discontinuities });
} finally {
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
const done = result.start > 0 && result.played >= seconds && result.crossed >= discontinuities;
process.exit(!result.fatal && done ? 0 : 1);
