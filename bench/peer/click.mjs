// A click as the peer a user would otherwise script does it: the locator's click on one button
// (look-up, actionability checks, scroll, press), timed one by one after a warm-up.
// Arguments: the Chromium executable, the page's URL, the number of clicks and the file that
// gets the median in microseconds.
import { writeFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { chromium } from "playwright-core";

const [executablePath, url, count, out] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, headless: true });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(url);
const button = page.locator("#target");
for (let i = 0; i < 20; ++i) await button.click();
const times = [];
for (let i = 0; i < Number(count); ++i) {
  const start = performance.now();
  await button.click();
  times.push((performance.now() - start) * 1000);
}
times.sort((a, b) => a - b);
writeFileSync(out, String(times[Math.floor(times.length / 2)]));
await browser.close();
