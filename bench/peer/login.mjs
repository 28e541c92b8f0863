// The one-shot login journey as a peer script: launch, open, fill, fill, click, wait,
// screenshot, close. Arguments: the Chromium executable and the login page's URL.
import { chromium } from "playwright-core";

const [executablePath, url] = process.argv.slice(2);
const browser = await chromium.launch({ executablePath, headless: true });
const page = await browser.newPage();
await page.goto(url);
await page.fill("#user", "ada");
await page.fill("#password", "secret");
await page.getByRole("button", { name: "Sign in" }).click();
await page.getByText("Welcome, ada!").waitFor();
await page.screenshot();
await browser.close();
