// The players' dashboard: fetches the server's JSON answers for the chosen range and
// version, and shows each as a chart with its numbers in a table beside or below it.
"use strict";

(function () {
  const count = new Intl.NumberFormat("en-US");
  const colors = {
    fresh: "#60a5fa",
    returning: "#1e3a8a",
    reports: "#f59e0b",
    chapters: "#0d9488",
    sessions: "#7c3aed",
  };
  const charts = {};
  let generation = 0;

  const $ = (id) => document.getElementById(id);

  // "1 machine", "2 machines".
  function counted(n, one, many) {
    return count.format(n) + " " + (n === 1 ? one : many);
  }

  function percent(share) {
    return (share * 100).toFixed(1) + " %";
  }

  function duration(seconds) {
    if (seconds === null || seconds === undefined) return "–";
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) return minutes + " min";
    return Math.floor(minutes / 60) + " h " + String(minutes % 60).padStart(2, "0") + " min";
  }

  // Fills a table's body with rows of cells; a cell is a text or a DOM node.
  function fillTable(table, rows, columns, emptyText) {
    const body = table.tBodies[0];
    body.replaceChildren();
    if (rows.length === 0) {
      const tr = body.insertRow();
      const td = tr.insertCell();
      td.colSpan = columns;
      td.className = "empty";
      td.textContent = emptyText;
      return;
    }
    for (const cells of rows) {
      const tr = body.insertRow();
      cells.forEach((cell) => {
        const td = tr.insertCell();
        if (cell instanceof Node) td.append(cell);
        else td.textContent = cell;
      });
    }
  }

  function shareCell(share) {
    const wrap = document.createElement("span");
    wrap.className = "share-cell";
    const track = document.createElement("span");
    track.className = "track";
    track.setAttribute("aria-hidden", "true");
    const bar = document.createElement("span");
    bar.className = "bar";
    bar.style.display = "block";
    bar.style.width = Math.max(0, Math.min(100, share * 100)) + "%";
    track.append(bar);
    const text = document.createElement("span");
    text.textContent = percent(share);
    wrap.append(track, text);
    return wrap;
  }

  function chart(id, config) {
    if (charts[id]) {
      charts[id].data = config.data;
      charts[id].update("none");
      return;
    }
    config.options = Object.assign(
      { responsive: true, maintainAspectRatio: false, animation: false },
      config.options
    );
    charts[id] = new Chart($(id), config);
  }

  function query(filter) {
    const params = new URLSearchParams();
    if (filter.from) params.set("from", filter.from);
    if (filter.to) params.set("to", filter.to);
    if (filter.version) params.set("version", filter.version);
    const text = params.toString();
    return text ? "?" + text : "";
  }

  // The page's own address for a path of the server, without the user name and password
  // that the page's address may carry (http://studio:TOKEN@host/): fetch refuses an address
  // that holds them, and the browser sends the credentials it signed in with anyway.
  function address(path) {
    const url = new URL(path, document.baseURI);
    url.username = "";
    url.password = "";
    return url.href;
  }

  async function fetchJson(path, filter) {
    const response = await fetch(address(path + query(filter)), { headers: { Accept: "application/json" } });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || "the server answered " + response.status);
    return body;
  }

  // A total's figure, and its caption in the number's grammar.
  function showTotal(id, n, one, many) {
    $(id).textContent = count.format(n);
    $(id + "-caption").textContent = n === 1 ? one : many;
  }

  function showSummary(summary) {
    showTotal("total-machines", summary.machines, "machine", "machines");
    showTotal("total-reports", summary.reports, "report", "reports");
    $("from").value = summary.from;
    $("to").value = summary.to;
    const select = $("version");
    const chosen = summary.version || "";
    const versions = summary.versions.slice();
    if (chosen && !versions.includes(chosen)) versions.push(chosen);
    select.replaceChildren(new Option("All versions", ""));
    for (const version of versions) select.append(new Option(version === "" ? "(none)" : version, version));
    select.value = chosen;
    const range = query({ from: summary.from, to: summary.to, version: summary.version });
    $("export-csv").href = address("export.csv" + range);
    $("export-ndjson").href = address("export.ndjson" + range);
  }

  function showPlayers(players) {
    const days = players.days;
    chart("players-chart", {
      data: {
        labels: days.map((d) => d.day.slice(5)),
        datasets: [
          { type: "bar", label: "Returning machines", data: days.map((d) => d.returning), backgroundColor: colors.returning, stack: "machines", yAxisID: "machines" },
          { type: "bar", label: "New machines", data: days.map((d) => d.new), backgroundColor: colors.fresh, stack: "machines", yAxisID: "machines" },
          { type: "line", label: "Reports", data: days.map((d) => d.reports), borderColor: colors.reports, backgroundColor: colors.reports, pointRadius: 2, borderWidth: 2, yAxisID: "reports" },
        ],
      },
      options: {
        interaction: { mode: "index", intersect: false },
        plugins: { legend: { position: "bottom" } },
        scales: {
          x: { stacked: true, grid: { display: false } },
          machines: { stacked: true, beginAtZero: true, position: "left", title: { display: true, text: "machines" }, ticks: { precision: 0 } },
          reports: { beginAtZero: true, position: "right", title: { display: true, text: "reports" }, grid: { drawOnChartArea: false }, ticks: { precision: 0 } },
        },
      },
    });
    fillTable(
      document.querySelector('[data-table="players"]'),
      days.slice().reverse().map((d) => [d.day, count.format(d.machines), count.format(d.new), count.format(d.returning), count.format(d.reports)]),
      5,
      "No days in this range."
    );
  }

  function showChapters(answer) {
    const chapters = answer.chapters;
    chart("chapters-chart", {
      type: "bar",
      data: {
        labels: chapters.map((c) => "Chapter " + c.chapter),
        datasets: [{ label: "Machines", data: chapters.map((c) => c.machines), backgroundColor: colors.chapters }],
      },
      options: {
        indexAxis: "y",
        plugins: { legend: { display: false } },
        scales: { x: { beginAtZero: true, ticks: { precision: 0 } }, y: { grid: { display: false } } },
      },
    });
    fillTable(
      document.querySelector('[data-table="chapters"]'),
      chapters.map((c) => [c.chapter, count.format(c.machines), shareCell(c.share)]),
      3,
      "No chapters reported in this range."
    );
  }

  function showSessions(answer) {
    showTotal("total-sessions", answer.sessions, "session", "sessions");
    $("median-session").textContent = duration(answer.median_seconds);
    $("sessions-text").textContent =
      answer.sessions === 0
        ? "No sessions started in this range."
        : counted(answer.sessions, "session", "sessions") + " from " + counted(answer.machines, "machine", "machines") +
          " (" + answer.sessions_per_machine.toFixed(1) + " per machine); median length " +
          duration(answer.median_seconds) + ". A pause of more than " + counted(answer.gap_minutes, "minute", "minutes") +
          " between two reports starts a new session.";
    chart("sessions-chart", {
      type: "bar",
      data: {
        labels: answer.distribution.map((b) => b.length),
        datasets: [{ label: "Sessions", data: answer.distribution.map((b) => b.sessions), backgroundColor: colors.sessions }],
      },
      options: {
        plugins: { legend: { display: false } },
        scales: { y: { beginAtZero: true, ticks: { precision: 0 } }, x: { grid: { display: false } } },
      },
    });
    fillTable(
      document.querySelector('[data-table="sessions"]'),
      answer.distribution.map((b) => [b.length, count.format(b.sessions), shareCell(b.share)]),
      3,
      ""
    );
  }

  function showHardware(answer) {
    $("hardware-text").textContent =
      counted(answer.machines, "machine", "machines") + " of the range, each once, with the facts of its newest report.";
    for (const box of document.querySelectorAll("[data-facet]")) {
      const facet = box.dataset.facet;
      const entries = answer.facets[facet] || [];
      let table = box.querySelector("table");
      const crossed = facet === "locale_language";
      if (!table) {
        table = document.createElement("table");
        table.dataset.table = facet;
        const title = box.querySelector("h3").textContent;
        const caption = table.createCaption();
        caption.className = "sr-only";
        caption.textContent = title + ": shares of machines";
        const head = table.createTHead().insertRow();
        const names = crossed
          ? ["Windows locale", "Launcher language", "Machines", "Share"]
          : [box.dataset.column, "Machines", "Share"];
        for (const name of names) {
          const th = document.createElement("th");
          th.scope = "col";
          th.textContent = name;
          head.append(th);
        }
        table.createTBody();
        box.append(table);
      }
      const rows = entries.map((e) =>
        crossed
          ? [e.locale, e.language, count.format(e.machines), shareCell(e.share)]
          : [e.label, count.format(e.machines), shareCell(e.share)]
      );
      fillTable(table, rows, crossed ? 4 : 3, "No machines in this range.");
      for (const tr of table.tBodies[0].rows) {
        if (tr.cells.length < 3) continue;
        if (!crossed) tr.cells[0].classList.add("label");
        tr.cells[tr.cells.length - 2].classList.add("number");
      }
    }
  }

  function currentFilter() {
    return { from: $("from").value, to: $("to").value, version: $("version").value };
  }

  async function load(filter) {
    const mine = ++generation;
    document.body.dataset.state = "loading";
    $("problem").hidden = true;
    try {
      const [summary, players, chapters, sessions, hardware] = await Promise.all(
        ["api/summary", "api/players", "api/chapters", "api/sessions", "api/hardware"].map((path) => fetchJson(path, filter))
      );
      if (mine !== generation) return;
      showSummary(summary);
      showPlayers(players);
      showChapters(chapters);
      showSessions(sessions);
      showHardware(hardware);
      document.body.dataset.state = "ready";
    } catch (error) {
      if (mine !== generation) return;
      $("problem").textContent = "The numbers could not be loaded: " + error.message;
      $("problem").hidden = false;
      document.body.dataset.state = "error";
    }
  }

  $("filter").addEventListener("submit", (event) => {
    event.preventDefault();
    const filter = currentFilter();
    history.replaceState(null, "", query(filter) || location.pathname);
    load(filter);
  });

  const params = new URLSearchParams(location.search);
  load({ from: params.get("from") || "", to: params.get("to") || "", version: params.get("version") || "" });
})();
