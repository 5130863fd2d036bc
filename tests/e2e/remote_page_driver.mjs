// Drives the player's remote control page in headless Chromium and watches the player's window.
// Usage: node remote_page_driver.mjs BASE_URL WINDOW_ID WORK_DIR SCENE_NAME...
// Prints PASS lines; exits non-zero with a FAIL line on the first failed check.
import { execFileSync } from "node:child_process";
import { mkdtempSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(process.env.ORVALIS_NODE_MODULES + "/");
const { chromium } = require("playwright-core");

const [base, windowId, workDir, ...sceneNames] = process.argv.slice(2);

function fail(message) {
  console.error("FAIL: " + message);
  process.exit(1);
}
const pass = (message) => console.log("PASS: " + message);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The player's window as raw RGB bytes (no file format, so equal pictures compare equal).
function grab() {
  return execFileSync("import", ["-window", windowId, "-depth", "8", "rgb:-"], { maxBuffer: 64 << 20 });
}

// Waits until the window shows something other than `before`; answers the new picture.
async function waitForChange(before, what, limitMs = 15000) {
  const end = Date.now() + limitMs;
  while (Date.now() < end) {
    const now = grab();
    if (!now.equals(before)) return now;
    await sleep(200);
  }
  fail(what);
}

// Waits until the window has stopped changing (a flight has ended).
async function waitForRest(limitMs = 20000) {
  const end = Date.now() + limitMs;
  let last = grab();
  while (Date.now() < end) {
    await sleep(700);
    const now = grab();
    if (now.equals(last)) return now;
    last = now;
  }
  fail("the player's picture never came to rest");
}

const chromiumPath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const asRoot = process.getuid && process.getuid() === 0;
const profile = mkdtempSync(path.join(workDir, "chromium-profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  chromiumSandbox: !asRoot,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync"],
});

try {
  const page = context.pages()[0] || (await context.newPage());
  const failures = [];
  page.on("pageerror", (e) => failures.push(String(e)));

  // The page's own requests: never two at once, and the status at most every two seconds. The
  // status reads are timed by the page's own clock as it sends them: the driver hears of each
  // request a little later, by a delay that grows and shrinks with the machine's load.
  let open = 0;
  let mostOpen = 0;
  page.on("request", (r) => {
    if (r.resourceType() !== "fetch") return;
    mostOpen = Math.max(mostOpen, ++open);
  });
  await context.addInitScript(() => {
    const send = window.fetch.bind(window);
    window.statusStarts = [];
    window.fetch = (resource, options) => {
      const url = new URL(typeof resource === "string" ? resource : resource.url, location.href);
      if (url.pathname === "/status") window.statusStarts.push(performance.timeOrigin + performance.now());
      return send(resource, options);
    };
  });
  const closed = (r) => { if (r.resourceType() === "fetch") --open; };
  page.on("requestfinished", closed);
  page.on("requestfailed", closed);

  // The interface page embeds the remote page, which lists the scenes from the status.
  await page.goto(base + "/interface", { waitUntil: "load" });
  const remote = page.frameLocator("iframe");
  const buttons = remote.locator("#scenes button");
  try {
    await buttons.nth(sceneNames.length - 1).waitFor({ timeout: 20000 });
  } catch {
    fail("the remote page did not list the scenes");
  }
  const shown = await buttons.allTextContents();
  if (JSON.stringify(shown) !== JSON.stringify(sceneNames))
    fail(`scene buttons ${JSON.stringify(shown)}, expected ${JSON.stringify(sceneNames)}`);
  pass("the remote page inside /interface lists the scenes " + shown.join(", "));

  // The queue line is empty once every command has been answered.
  const queueLine = remote.locator("#queue");
  const settled = async () => {
    await sleep(100);
    for (let i = 0; i < 100 && (await queueLine.textContent()) !== ""; ++i) await sleep(100);
    if ((await queueLine.textContent()) !== "") fail("a command was never answered");
  };

  // From the home view (which also stops a playing animation), a click on the second scene
  // flies the player there.
  await remote.locator("#reset").click();
  await settled();
  const atStart = await waitForRest();
  await buttons.nth(1).click();
  await waitForChange(atStart, "the player did not move after the second scene was clicked");
  await settled();
  const atSecond = await waitForRest();
  pass("a click on the second scene changes the player's picture");

  // Pause: a scene chosen while paused does not move the picture until the player resumes.
  const pause = remote.locator("#pause");
  await pause.click();
  await settled();
  await buttons.nth(0).click();
  await settled();
  await sleep(2500);
  if (!grab().equals(atSecond)) fail("the picture changed while the player was paused");
  if ((await pause.textContent()) !== "Resume") fail("the pause button does not offer to resume");
  pass("the pause button pauses the player");

  await pause.click();
  await settled();
  await waitForChange(atSecond, "the player did not resume after the second press of the button");
  pass("the second press resumes the player");

  if (failures.length) fail("script errors on the page: " + failures.join("; "));
  if (mostOpen !== 1) fail(`the page had ${mostOpen} requests open at once`);
  const statusTimes = [];
  for (const frame of page.frames()) statusTimes.push(...(await frame.evaluate(() => window.statusStarts || [])));
  statusTimes.sort((a, b) => a - b);
  const gaps = statusTimes.slice(1).map((t, i) => t - statusTimes[i]);
  if (statusTimes.length < 3 || Math.min(...gaps) < 1950)
    fail(`status requests ${statusTimes.length}, closest ${Math.min(...gaps)} ms apart`);
  pass(`one request at a time; ${statusTimes.length} status reads at least ${Math.min(...gaps)} ms apart`);
} finally {
  await context.close();
}
