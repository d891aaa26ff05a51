// Opens the upload form in Debian's chromium, picks a file, submits it and prints the body the
// server answered with. Usage: node submit-form.cjs <form URL> <file> <fresh profile folder>
'use strict';
const { chromium } = require('playwright-core');

const STEP_TIMEOUT_MS = 30000;

async function main() {
  const [url, file, profile] = process.argv.slice(2);
  // A persistent context is how playwright takes a --user-data-dir of our own.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout: STEP_TIMEOUT_MS,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = context.pages()[0] ?? await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);
    await page.goto(url);
    await page.setInputFiles("input[type='file'][name='image']", file);
    const [answer] = await Promise.all([page.waitForNavigation(), page.click("input[type='submit']")]);
    process.stdout.write(await answer.text());
  } finally {
    await context.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
