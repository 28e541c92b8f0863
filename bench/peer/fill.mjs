// A fill as the peer a user would otherwise script does it: the locator's fill of one text
// field (look-up, actionability checks, the value set, the events), timed one by one after a
// warm-up. Arguments: the Chromium executable, the page's URL, the number of fills and the
// file that gets the mean and the median in microseconds.
import { writeFileSync } from "node:fs";
import { performance } from "node:perf_hooks";
import { chromium } from "playwright-core";

const [executablePath, url, count, out] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, headless: true });
const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
await page.goto(url);
const field = page.locator("#field");
for (let i = 0; i < 20; ++i) await field.fill("warm " + i);
const times = [];
for (let i = 0; i < Number(count); ++i) {
  const start = performance.now();
  await field.fill("ada " + i);
  times.push((performance.now() - start) * 1000);
}
const mean = times.reduce((a, b) => a + b, 0) / times.length;
times.sort((a, b) => a - b);
writeFileSync(out, `${mean} ${times[Math.floor(times.length / 2)]}`);
await browser.close();
