// Drives the report server's dashboard in Debian's Chromium (never a downloaded browser):
// opens the page, follows a plan of steps, and prints one JSON object with what the page
// showed and every console error, failed request and error answer it met.
//
//   node tools/browser/dashboard.mjs '{"url": "http://127.0.0.1:8081/", "token": "...",
//     "steps": [{"read": true}, {"filter": {"from": "2024-05-01", "to": "2024-05-02"}},
//               {"read": true}, {"screenshot": "build/demo/dashboard.png"}]}'
//
// A read gives the text of every cell of every table[data-table] (by that name) and of its
// header row, the text of every [data-text] element, the filter's values, the page's state,
// and the text of every table cell that its box cuts (wider than the cell), or the whole
// table when it is wider than its box, and every card, panel or bar that reaches past the
// viewport's right edge ("wide"), every word of a cell broken across lines ("broken"), and
// the ids of the notices shown above the views.
// A step {"width": 390} resizes the viewport (the page lays itself out again). Steps as a
// person would take them on one view: {"fill": {"#message-query": "text"}}, {"click":
// "#hide-ticks"}, {"select": {"#cohort": "day"}}; {"await": {"text": "live-text",
// "startsWith": "4 reports"}} waits for a [data-text] element to say so, {"await": {"selector":
// "td", "says": "text"}} for any element the selector finds to say exactly that. {"post": {"url":
// ..., "body": ...}} posts a report as the plug-in would, while the page stays open, and
// {"mark": true} marks the page: a read says whether it is still the marked one (no reload).
// {"awaitRows": {"table": "markers", "count": 3}} waits for a table to hold that many rows;
// a read also gives how many markers each chart drew ("markers", by the canvas's id).
// "url" may carry the credentials (http://studio:TOKEN@host/) instead of "token".
// Sign-in and the like: {"goto": "/"} opens another path of the server, {"path": "/signin"}
// waits until the page is at that path (after a redirect or a sign-in); a read also gives
// the path and the cookies a script of the page can see.
// TALLY_CHROMIUM names another browser binary.
import { chromium } from "playwright-core";

const plan = JSON.parse(process.argv[2] || "{}");
const timeout = plan.timeoutMs || 60000;
const out = { reads: [], console: [], problems: [], screenshots: [] };

const browser = await chromium.launch({
  executablePath: process.env.TALLY_CHROMIUM || "/usr/bin/chromium",
  headless: true,
  // Each run gets a fresh, empty profile from the driver; the flags keep Chromium from
  // reaching out to the network on its own.
  args: [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
  ],
});
try {
  const context = await browser.newContext({
    viewport: { width: plan.width || 1440, height: plan.height || 900 },
    deviceScaleFactor: 1,
    httpCredentials: plan.token ? { username: plan.user || "studio", password: plan.token } : undefined,
  });
  const page = await context.newPage();
  page.setDefaultTimeout(timeout);
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") {
      out.console.push(`${message.type()}: ${message.text()}`);
    }
  });
  page.on("pageerror", (error) => out.problems.push(`page error: ${error.message}`));
  page.on("requestfailed", (request) => out.problems.push(`failed: ${request.url()} ${request.failure()?.errorText}`));
  page.on("response", (response) => {
    if (response.status() >= 400) out.problems.push(`answer ${response.status()}: ${response.url()}`);
  });

  const settled = () =>
    page.waitForFunction(() => document.body && document.body.dataset.state !== "loading", null, { timeout });

  const first = await page.goto(plan.url, { waitUntil: "load" });
  out.status = first ? first.status() : 0;
  if (out.status === 200) await settled();

  // A step that fails (a filter on a page that could not load) ends the plan; what was read
  // so far is still printed.
  try {
    for (const step of plan.steps || []) {
      if (step.read) {
        out.reads.push(
          await page.evaluate(() => {
            const tables = {};
            const heads = {};
            const cut = [];
            const texts = (row) => [...row.cells].map((cell) => cell.textContent.trim());
            for (const table of document.querySelectorAll("table[data-table]")) {
              tables[table.dataset.table] = [...table.tBodies[0].rows].map(texts);
              heads[table.dataset.table] = table.tHead ? texts(table.tHead.rows[0]) : [];
              for (const cell of table.querySelectorAll("th, td")) {
                if (cell.scrollWidth > cell.clientWidth) cut.push(`${table.dataset.table}: ${cell.textContent.trim()}`);
              }
              if (table.offsetWidth > table.parentElement.clientWidth) cut.push(`${table.dataset.table}: the whole table`);
            }
            // Words that a narrow column breaks across lines ("2026-" above "12-18"); a break
            // between text nodes (at a <wbr>) is a break the page offers.
            const broken = [];
            const range = document.createRange();
            // (A message's text may break anywhere: it may be one long word.)
            for (const cell of document.querySelectorAll("table[data-table] td:not(.text)")) {
              const walker = document.createTreeWalker(cell, NodeFilter.SHOW_TEXT);
              for (let node = walker.nextNode(); node; node = walker.nextNode()) {
                for (const word of node.data.matchAll(/\S+/g)) {
                  range.setStart(node, word.index);
                  range.setEnd(node, word.index + word[0].length);
                  const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
                  if (lines.size > 1) broken.push(word[0]);
                }
              }
            }
            const shown = {};
            for (const element of document.querySelectorAll("[data-text]")) {
              shown[element.id || element.dataset.text] = element.textContent.trim();
            }
            const wide = [];
            const viewport = document.documentElement.clientWidth;
            for (const box of document.querySelectorAll(".top, .card, .panel, .facet, .chart, .numbers, .problem, .catching-up")) {
              const rect = box.getBoundingClientRect();
              if (rect.width > 0 && (rect.right > viewport + 0.5 || rect.left < -0.5 || box.scrollWidth > box.clientWidth + 1)) {
                wide.push(`${box.className} ${box.id || box.getAttribute("aria-labelledby") || ""}`.trim());
              }
            }
            if (document.documentElement.scrollWidth > viewport) wide.push("the page");
            const markers = {};
            for (const canvas of document.querySelectorAll("canvas[data-markers]")) {
              markers[canvas.id] = Number(canvas.dataset.markers);
            }
            const problem = document.getElementById("problem");
            return {
              width: window.innerWidth,
              marked: window.tallyMark === true,
              state: document.body.dataset.state,
              tables,
              heads,
              cut,
              broken,
              wide,
              exports: [...document.querySelectorAll(".export a")].map((a) => a.href),
              // The page's notices that are shown (laid out, not hidden).
              notices: [...document.querySelectorAll("#problem, #older-days, #catching-up")]
                .filter((notice) => notice.getClientRects().length > 0)
                .map((notice) => notice.id),
              texts: shown,
              markers,
              path: location.pathname,
              cookies: document.cookie,
              filter: document.getElementById("filter")
                ? {
                    game: document.getElementById("game").value,
                    from: document.getElementById("from").value,
                    to: document.getElementById("to").value,
                    version: document.getElementById("version").value,
                  }
                : null,
              problem: problem && !problem.hidden ? problem.textContent : null,
            };
          })
        );
      } else if (step.filter) {
        // As a person would: type the dates, pick the version, press Show.
        if (step.filter.game !== undefined) await page.selectOption("#game", step.filter.game);
        if (step.filter.from !== undefined) await page.fill("#from", step.filter.from);
        if (step.filter.to !== undefined) await page.fill("#to", step.filter.to);
        if (step.filter.version !== undefined) await page.selectOption("#version", step.filter.version);
        await page.click("button[type=submit]");
        await settled();
      } else if (step.fill) {
        for (const [selector, value] of Object.entries(step.fill)) await page.fill(selector, value);
      } else if (step.click) {
        await page.click(step.click);
        await settled();
      } else if (step.select) {
        for (const [selector, value] of Object.entries(step.select)) await page.selectOption(selector, value);
        await settled();
      } else if (step.await && step.await.selector) {
        // Some element that the selector finds says exactly this.
        await page.waitForFunction(
          ({ selector, text }) => [...document.querySelectorAll(selector)].some((e) => e.textContent.trim() === text),
          { selector: step.await.selector, text: step.await.says },
          { timeout }
        );
      } else if (step.await) {
        await page.waitForFunction(
          ({ id, start }) => {
            const element = document.getElementById(id);
            return element && element.textContent.trim().startsWith(start);
          },
          { id: step.await.text, start: step.await.startsWith },
          { timeout }
        );
      } else if (step.awaitRows) {
        await page.waitForFunction(
          ({ name, count }) => {
            const table = document.querySelector(`table[data-table="${name}"]`);
            return table && table.tBodies[0].rows.length === count && !table.querySelector("td.empty");
          },
          { name: step.awaitRows.table, count: step.awaitRows.count },
          { timeout }
        );
        // The chart draws its markers a frame later.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      } else if (step.post) {
        const answer = await fetch(step.post.url, { method: "POST", body: step.post.body });
        if (answer.status !== 200) out.problems.push(`post answered ${answer.status}: ${step.post.url}`);
      } else if (step.goto) {
        await page.goto(new URL(step.goto, plan.url).href, { waitUntil: "load" });
        await settled();
      } else if (step.path) {
        await page.waitForURL((url) => url.pathname === step.path, { timeout });
        await page.waitForLoadState("load");
        await settled();
      } else if (step.mark) {
        await page.evaluate(() => {
          window.tallyMark = true;
        });
      } else if (step.width) {
        await page.setViewportSize({ width: step.width, height: plan.height || 900 });
        // Chart.js redraws on the resize event, a frame later.
        await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      } else if (step.screenshot) {
        // "of": one element (a view's panel, by a selector) instead of the whole page.
        if (step.of) await page.locator(step.of).first().screenshot({ path: step.screenshot });
        else await page.screenshot({ path: step.screenshot, fullPage: true });
        out.screenshots.push(step.screenshot);
      }
    }
  } catch (error) {
    out.problems.push(`step failed: ${error.message.split("\n")[0]}`);
  }
  await context.close();
} finally {
  await browser.close();
}
process.stdout.write(JSON.stringify(out) + "\n");
