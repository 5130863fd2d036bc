// Drives the player's remote control page in headless Chromium and watches the player's window.
// Usage: node remote_page_driver.mjs BASE_URL ATTACK_URL WINDOW_ID WORK_DIR SCENE_NAME...
// ATTACK_URL is a page of another site (a name the browser resolves to the loopback address)
// that tries to steer the player.
// Prints PASS lines; exits non-zero with a FAIL line on the first failed check.
import { execFileSync } from "node:child_process";
import { mkdtempSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(process.env.ORVALIS_NODE_MODULES + "/");
const { chromium } = require("playwright-core");

const [base, attackUrl, windowId, workDir, ...sceneNames] = process.argv.slice(2);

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

// Key presses in the player's window, as a user makes them.
function pressKeys(...keys) {
  try {
    execFileSync("xdotool", ["windowfocus", "--sync", windowId]);
  } catch {
    execFileSync("xdotool", ["windowfocus", windowId]);
  }
  execFileSync("xdotool", ["key", "--delay", "30", ...keys]);
}

// The player's switches as its status page gives them (read directly, not through the page).
async function playerSwitches() {
  const text = await (await fetch(base + "/status")).text();
  const fields = {};
  for (const m of text.matchAll(/^<b>([^<]*):<\/b> ?(.*)<br>$/gm)) fields[m[1]] = m[2];
  return fields;
}

async function command(path) {
  const reply = await fetch(base + path);
  if (reply.status !== 204) fail(`${path} answered ${reply.status}`);
}

const chromiumPath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
const asRoot = process.getuid && process.getuid() === 0;
const profile = mkdtempSync(path.join(workDir, "chromium-profile-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: chromiumPath,
  headless: true,
  chromiumSandbox: !asRoot,
  args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync",
         "--host-resolver-rules=MAP " + new URL(attackUrl).hostname + " 127.0.0.1"],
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

  // The switches on the page are the player's own: at start, after a change in the window,
  // and after another client's command.
  const fse = remote.locator("#fse");
  const fullBright = remote.locator("#fullbright");
  const lighting = remote.locator("#lighting");
  const agrees = async (what, limitMs = 8000) => {
    const end = Date.now() + limitMs;
    let last = "";
    while (Date.now() < end) {
      const player = await playerSwitches();
      const shown = {
        "Post Effects": (await fse.isChecked()) ? "on" : "off",
        "Full Bright": (await fullBright.isChecked()) ? "on" : "off",
        "Paused": (await pause.textContent()) === "Resume" ? "yes" : "no",
        "Lighting": await lighting.textContent(),
      };
      last = JSON.stringify(shown) + " against the player's " +
        JSON.stringify(Object.fromEntries(Object.keys(shown).map((k) => [k, player[k]])));
      if (Object.keys(shown).every((k) => shown[k] === player[k])) return player;
      await sleep(250);
    }
    fail(`${what}: the page shows ${last}`);
  };
  const atStartSwitches = await agrees("at start");
  pass(`the page shows the player's switches (post effects ${atStartSwitches["Post Effects"]})`);

  pressKeys("p");
  const afterP = await agrees("after P in the window");
  if (afterP["Post Effects"] === atStartSwitches["Post Effects"]) fail("P in the window did not switch post effects");
  pressKeys("l", "l");
  const afterL = await agrees("after L twice in the window");
  if (afterL["Lighting"] !== "full bright" || afterL["Full Bright"] !== "on") fail("L twice did not give full bright");
  pressKeys("l");
  await agrees("after the third L");
  pass("keys in the window show on the page");

  await command("/control?pause");
  if ((await agrees("after another client paused"))["Paused"] !== "yes") fail("another client's pause did not show");
  await command("/control?pause");
  await agrees("after another client resumed");
  await fse.click();
  await settled();
  await agrees("after the page's own switch");
  pass("other clients' commands and the page's own show as the player has them");

  if (failures.length) fail("script errors on the page: " + failures.join("; "));
  if (mostOpen !== 1) fail(`the page had ${mostOpen} requests open at once`);
  const statusTimes = [];
  for (const frame of page.frames()) statusTimes.push(...(await frame.evaluate(() => window.statusStarts || [])));
  statusTimes.sort((a, b) => a - b);
  const gaps = statusTimes.slice(1).map((t, i) => t - statusTimes[i]);
  if (statusTimes.length < 3 || Math.min(...gaps) < 1950)
    fail(`status requests ${statusTimes.length}, closest ${Math.min(...gaps)} ms apart`);
  pass(`one request at a time; ${statusTimes.length} status reads at least ${Math.min(...gaps)} ms apart`);

  // A page of another site fires commands at the player: with an image (no Origin, but
  // Sec-Fetch-Site) and with fetch (Origin; and without one in no-cors mode). None of them may
  // change a switch. The browser shows the driver the answers to the image and the no-cors
  // fetch; the cors fetch only fails (its answer has no CORS header), so its proof is the
  // full-bright switch it would have turned on.
  const before = await playerSwitches();
  const flip = before["Post Effects"] === "on" ? 0 : 1;
  writeFileSync(path.join(workDir, "site", new URL(attackUrl).pathname), `<!doctype html><html><body>
<img src="${base}/control?pause">
<script>
fetch("${base}/render?fullbright=1").catch(() => {});
fetch("${base}/render?fse=${flip}", { mode: "no-cors" }).catch(() => {});
</script></body></html>`);
  const attack = await context.newPage();
  const refused = [];
  attack.on("response", (r) => { if (r.url().startsWith(base)) refused.push(`${r.status()} ${r.url()}`); });
  await attack.goto(attackUrl, { waitUntil: "load" });
  for (let i = 0; i < 100 && refused.length < 2; ++i) await sleep(100);
  await sleep(1500);
  const after = await playerSwitches();
  for (const key of ["Post Effects", "Full Bright", "Paused"])
    if (after[key] !== before[key]) fail(`the page of another site changed ${key}: ${before[key]} -> ${after[key]}`);
  if (refused.length < 2 || !refused.every((r) => r.startsWith("403 ")))
    fail("the other site's requests were not all refused: " + JSON.stringify(refused));
  pass("commands from a page of another site are refused: " + refused.length + " answers 403");

  // The same site's name used as the player's address (a rebound name): the player does not answer.
  const rebound = new URL(base);
  rebound.hostname = new URL(attackUrl).hostname;
  // (Chromium shows its own error page for an answer without a body, so goto itself fails.)
  const answered = attack.waitForResponse((r) => r.url().startsWith(rebound.href));
  await attack.goto(rebound.href + "status").catch(() => {});
  const reply = await answered;
  if (reply.status() !== 403) fail(`a rebound name read the status: ${reply.status()}`);
  pass("a name that resolves to the loopback address gets 403");
  await attack.close();
} finally {
  await context.close();
}
