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
// table when it is wider than its box.
// "url" may carry the credentials (http://studio:TOKEN@host/) instead of "token".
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
            const shown = {};
            for (const element of document.querySelectorAll("[data-text]")) {
              shown[element.id || element.dataset.text] = element.textContent.trim();
            }
            const problem = document.getElementById("problem");
            return {
              state: document.body.dataset.state,
              tables,
              heads,
              cut,
              texts: shown,
              filter: {
                from: document.getElementById("from").value,
                to: document.getElementById("to").value,
                version: document.getElementById("version").value,
              },
              problem: problem && !problem.hidden ? problem.textContent : null,
            };
          })
        );
      } else if (step.filter) {
        // As a person would: type the dates, pick the version, press Show.
        if (step.filter.from !== undefined) await page.fill("#from", step.filter.from);
        if (step.filter.to !== undefined) await page.fill("#to", step.filter.to);
        if (step.filter.version !== undefined) await page.selectOption("#version", step.filter.version);
        await page.click("button[type=submit]");
        await settled();
      } else if (step.screenshot) {
        await page.screenshot({ path: step.screenshot, fullPage: true });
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
