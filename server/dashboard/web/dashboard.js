// The players' dashboard: fetches the server's JSON answers for the chosen range and
// version, and shows each as a chart with its numbers in a table beside or below it.
"use strict";

(function () {
  const { address } = window.tallyAsk;
  const count = new Intl.NumberFormat("en-US");
  const colors = {
    fresh: "#60a5fa",
    returning: "#1e3a8a",
    reports: "#f59e0b",
    chapters: "#0d9488",
    sessions: "#7c3aed",
    versionA: "#94a3b8",
    versionB: "#0d9488",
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
    if (filter.game) params.set("game", filter.game);
    if (filter.from) params.set("from", filter.from);
    if (filter.to) params.set("to", filter.to);
    if (filter.version) params.set("version", filter.version);
    const text = params.toString();
    return text ? "?" + text : "";
  }

  async function fetchJson(path, filter) {
    const response = await fetch(address(path + query(filter)), { headers: { Accept: "application/json" } });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || "the server answered " + response.status);
    return body;
  }

  // A date that a narrow column never breaks at its hyphens.
  function day(text) {
    const span = document.createElement("span");
    span.className = "day";
    span.textContent = text;
    return span;
  }

  function phrase(...parts) {
    const span = document.createElement("span");
    span.append(...parts);
    return span;
  }

  // A Windows locale name ("German_Germany.1252"), breakable only after its "_" and ".".
  function localeName(text) {
    const span = document.createElement("span");
    text.split(/(?<=[_.])/).forEach((part, i) => {
      if (i > 0) span.append(document.createElement("wbr"));
      span.append(part);
    });
    return span;
  }

  function dropText(drop) {
    return drop === null || drop === undefined ? "–" : percent(drop);
  }

  // The filter of the page's choices, and one view's own parameters beside it.
  function viewQuery(filter, extra) {
    const text = query(filter);
    const params = new URLSearchParams(text);
    for (const [name, value] of Object.entries(extra)) if (value !== "") params.set(name, value);
    const joined = params.toString();
    return joined ? "?" + joined : "";
  }

  async function fetchView(path, filter, extra) {
    const response = await fetch(address(path + viewQuery(filter, extra)), { headers: { Accept: "application/json" } });
    const body = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(body.error || "the server answered " + response.status);
    return body;
  }

  // A choice's options: an optional first one for "every" (value ""), then each value,
  // the chosen one added when the data lacks it.
  function fillChoice(select, values, chosen, label, every) {
    const all = values.slice();
    if (chosen && !all.includes(chosen)) all.push(chosen);
    if (chosen === "" && !every && !all.includes("")) all.unshift("");
    select.replaceChildren(...(every ? [new Option(every, "")] : []));
    for (const value of all) select.append(new Option(label(value), value));
    select.value = chosen;
  }

  // A total's figure, and its caption in the number's grammar.
  function showTotal(id, n, one, many) {
    $(id).textContent = count.format(n);
    $(id + "-caption").textContent = n === 1 ? one : many;
  }

  // Before the retention window a machine counts once for each day it played: said beside
  // every figure that counts machines over the range.
  function perDay(answer) {
    return answer.exact_from ? " (before " + answer.exact_from + ": once per day played)" : "";
  }

  function showSummary(summary) {
    showTotal("total-machines", summary.machines, "machine", "machines");
    $("total-machines-caption").textContent += perDay(summary);
    showTotal("total-reports", summary.reports, "report", "reports");
    // The game posted to the plain path has no name of its own; the picker shows when
    // there is a choice.
    fillChoice($("game"), summary.games, summary.game, (game) => (game === "" ? "Unnamed game (plain report path)" : game));
    $("game-choice").hidden = $("game").options.length < 2;
    $("from").value = summary.from;
    $("to").value = summary.to;
    fillChoice($("version"), summary.versions, summary.version || "", (v) => (v === "" ? "(none)" : v), "All versions");
    const range = query({ game: summary.game, from: summary.from, to: summary.to, version: summary.version });
    $("export-csv").href = address("export.csv" + range);
    $("export-ndjson").href = address("export.ndjson" + range);
    // Before the retention window only each day's counts are kept.
    $("older-days").textContent = summary.exact_from
      ? "Before " + summary.exact_from + " the server keeps no record of which machine played when (retention window): " +
        "there a machine counts once for each day it played, so totals over those days can count a player more than once."
      : "";
    $("older-days").hidden = !summary.exact_from;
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
      plugins: [window.TallyMarkers.plugin],
    });
    charts["players-chart"].$days = days.map((d) => d.day);
    fillTable(
      document.querySelector('[data-table="players"]'),
      days.slice().reverse().map((d) => [day(d.day), count.format(d.machines), count.format(d.new), count.format(d.returning), count.format(d.reports)]),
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
    document.querySelector('[data-table="chapters"]').caption.textContent = "Chapter funnel" + perDay(answer);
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
          " between two reports starts a new session." +
          (answer.exact_from ? " Before " + answer.exact_from + " a machine counts once per day played." : "");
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
    $("hardware-text").textContent = answer.exact_from
      ? counted(answer.machines, "machine", "machines") + " of the range with the facts of their newest reports; before " +
        answer.exact_from + " each counts once per day played."
      : counted(answer.machines, "machine", "machines") + " of the range, each once, with the facts of its newest report.";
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
          ? [localeName(e.locale), e.language, count.format(e.machines), shareCell(e.share)]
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

  function messageOptions() {
    return { search: $("message-query").value.trim(), hide_ticks: $("hide-ticks").checked ? "1" : "" };
  }

  function showMessages(answer) {
    const shown = answer.messages.length;
    $("messages-text").textContent =
      answer.texts === 0
        ? "No message texts in this range" + (answer.search ? " with \u201c" + answer.search + "\u201d." : ".")
        : counted(answer.texts, "text", "texts") + " in this range" +
          (answer.texts > shown ? ", the " + shown + " with the most reports shown" : "") + ", most reports first.";
    fillTable(
      document.querySelector('[data-table="messages"]'),
      answer.messages.map((m) => {
        const text = document.createElement("span");
        text.className = "message";
        text.textContent = m.text;
        const cell = document.createDocumentFragment();
        if (m.new) {
          const badge = document.createElement("span");
          badge.className = "badge";
          badge.textContent = "new";
          cell.append(badge, " ");
        }
        cell.append(text);
        const wrap = document.createElement("span");
        wrap.append(cell);
        return [wrap, count.format(m.reports), count.format(m.machines), day(m.first_seen), day(m.last_seen)];
      }),
      5,
      "No messages."
    );
    for (const tr of document.querySelector('[data-table="messages"]').tBodies[0].rows) {
      if (tr.cells.length > 1) tr.cells[0].classList.add("text");
    }
  }

  // A share of a cohort, shaded as a heat map (darker for more); "not yet" before its day,
  // "no longer kept" when the retention window let go of who came back.
  function heatCell(td, part, size) {
    if (part === null || part === undefined) {
      td.textContent = "not yet";
      td.classList.add("pending");
      return;
    }
    if (part === "expired") {
      td.textContent = "no longer kept";
      td.title = "Before the retention window the server keeps no record of who came back";
      td.classList.add("pending");
      return;
    }
    td.textContent = size === 0 ? "–" : percent(part.share);
    td.title = counted(part.machines, "machine", "machines");
    const lightness = 96 - Math.round(part.share * 60);
    td.style.background = "hsl(217 80% " + lightness + "%)";
    if (lightness < 62) td.style.color = "#fff";
  }

  function showRetention(answer) {
    const table = document.querySelector('[data-table="retention"]');
    const label = (c) => (c.cohort === c.last_day ? day(c.cohort) : phrase(day(c.cohort), " to ", day(c.last_day.slice(5))));
    fillTable(table, answer.cohorts.map((c) => [label(c), count.format(c.machines), "", "", ""]), 5, "No cohorts in this range.");
    answer.cohorts.forEach((c, i) => {
      const cells = table.tBodies[0].rows[i].cells;
      ["day_1", "day_7", "day_30"].forEach((key, k) => heatCell(cells[2 + k], c[key], c.machines));
    });
  }

  // Version A: the one before the newest; B: the newest (unless chosen). Where there are
  // two, they start apart; with one there is nothing to compare.
  let versionsShown = [];
  function fillVersions(versions) {
    versionsShown = versions;
    const before = versions[versions.length - 2];
    const newest = versions[versions.length - 1];
    for (const [id, fallback] of [["compare-a", before], ["compare-b", newest]]) {
      const select = $(id);
      const chosen = versions.includes(select.value) ? select.value : fallback ?? versions[0] ?? "";
      fillChoice(select, versions, chosen, (v) => (v === "" ? "(none)" : v));
      select.disabled = versions.length < 2;
    }
    if (versions.length >= 2 && $("compare-a").value === $("compare-b").value) {
      $("compare-a").value = before;
      $("compare-b").value = newest;
    }
  }

  function showOneVersion() {
    $("compare-text").textContent =
      versionsShown.length === 0
        ? "No game version reported yet."
        : "One version so far (" + (versionsShown[0] || "none") + "): the comparison starts with a second one.";
    chart("compare-chart", { type: "bar", data: { labels: [], datasets: [] } });
    fillTable(document.querySelector('[data-table="compare"]'), [], 5, "A second version is needed.");
    fillTable(document.querySelector('[data-table="compare-sessions"]'), [], 3, "A second version is needed.");
  }

  function showCompare(answer) {
    $("compare-text").textContent =
      "Version A (" + (answer.a.version || "none") + "): " + counted(answer.a.machines, "machine", "machines") +
      ", median session " + duration(answer.a.median_seconds) + ". Version B (" + (answer.b.version || "none") + "): " +
      counted(answer.b.machines, "machine", "machines") + ", median session " + duration(answer.b.median_seconds) +
      ". A machine that played both counts in both.";
    chart("compare-chart", {
      type: "bar",
      data: {
        labels: answer.chapters.map((c) => c.chapter),
        datasets: [
          { label: "A " + answer.a.version, data: answer.chapters.map((c) => c.a.machines), backgroundColor: colors.versionA },
          { label: "B " + answer.b.version, data: answer.chapters.map((c) => c.b.machines), backgroundColor: colors.versionB },
        ],
      },
      options: {
        plugins: { legend: { position: "bottom" } },
        scales: { y: { beginAtZero: true, ticks: { precision: 0 } }, x: { grid: { display: false } } },
      },
    });
    fillTable(
      document.querySelector('[data-table="compare"]'),
      answer.chapters.map((c) => [c.chapter, count.format(c.a.machines), dropText(c.a.drop), count.format(c.b.machines), dropText(c.b.drop)]),
      5,
      "No chapters reported by these versions."
    );
    fillTable(
      document.querySelector('[data-table="compare-sessions"]'),
      answer.a.distribution.map((bucket, i) => [bucket.length, percent(bucket.share), percent(answer.b.distribution[i].share)]),
      3,
      ""
    );
  }

  function minuteLabel(minute) {
    return minute.slice(11, 16);
  }

  function showLive(answer) {
    $("live-text").textContent =
      counted(answer.reports, "report", "reports") + " from " + counted(answer.machines, "machine", "machines") +
      " in the last hour (UTC). Refreshed every few seconds.";
    chart("live-chart", {
      data: {
        labels: answer.minutes.map((m) => minuteLabel(m.minute)),
        datasets: [
          { type: "bar", label: "Reports", data: answer.minutes.map((m) => m.reports), backgroundColor: colors.reports, order: 1 },
          // Only over minutes with reports: the line never falls to 0 in the quiet minutes
          // after the last bar (nor in the minute under way, not folded in yet). Drawn over
          // the bars, so that a lone minute's point shows.
          { type: "line", label: "Machines", data: answer.minutes.map((m) => (m.reports > 0 ? m.machines : null)), borderColor: colors.returning, backgroundColor: colors.returning, pointRadius: 3, borderWidth: 2, spanGaps: false, order: 0 },
        ],
      },
      options: {
        plugins: { legend: { position: "bottom" } },
        scales: { y: { beginAtZero: true, ticks: { precision: 0 } }, x: { grid: { display: false }, ticks: { maxTicksLimit: 8 } } },
      },
    });
    fillTable(
      document.querySelector('[data-table="live"]'),
      answer.minutes.filter((m) => m.reports > 0).reverse().map((m) => [minuteLabel(m.minute), count.format(m.reports), count.format(m.machines)]),
      3,
      "No reports in the last hour."
    );
  }

  // Each view's own request, with the page's filter (the live view: its game alone).
  const views = {
    messages: (filter) => fetchView("api/messages", filter, messageOptions()).then(showMessages),
    retention: (filter) => fetchView("api/retention", filter, { cohort: $("cohort").value }).then(showRetention),
    compare: (filter) =>
      versionsShown.length < 2
        ? Promise.resolve().then(showOneVersion)
        : fetchView("api/compare", filter, { a: $("compare-a").value, b: $("compare-b").value }).then(showCompare),
    live: (filter) => fetchView("api/live", { game: filter.game }, {}).then(showLive),
    markers: (filter) =>
      fetchView("api/markers", { game: filter.game, from: filter.from, to: filter.to }, {}).then((answer) => {
        window.TallyMarkers.show(answer, charts["players-chart"], () => reloadView("markers"));
        $("markers-export").href = "export-markers.csv" + query({ game: filter.game, from: filter.from, to: filter.to });
        $("digest-link").href = "digest.html" + query({ game: filter.game });
        if (!$("note-day").value) $("note-day").value = filter.to;
      }),
  };
  let shown = null;  // the filter the page shows

  // One view again, on its own control's change; a failure shows as the page's problem.
  async function reloadView(name) {
    if (!shown) return;
    const mine = generation;
    document.body.dataset.state = "loading";
    try {
      await views[name](shown);
    } catch (error) {
      $("problem").textContent = "The numbers could not be loaded: " + error.message;
      $("problem").hidden = false;
    }
    if (mine === generation) document.body.dataset.state = "ready";
  }

  function currentFilter() {
    return { game: $("game").value, from: $("from").value, to: $("to").value, version: $("version").value };
  }

  async function load(filter, first) {
    const mine = ++generation;
    document.body.dataset.state = "loading";
    $("problem").hidden = true;
    try {
      const [summary, players, chapters, sessions, hardware] = await Promise.all(
        ["api/summary", "api/players", "api/chapters", "api/sessions", "api/hardware"].map((path) => fetchJson(path, filter))
      );
      if (mine !== generation) return;
      // Opened without a game, on a server whose reports all came for named games.
      if (first && !filter.game && summary.first_day === null && summary.games.length > 0 && !summary.games.includes("")) {
        load(Object.assign({}, filter, { game: summary.games[0] }));
        return;
      }
      showSummary(summary);
      showPlayers(players);
      showChapters(chapters);
      showSessions(sessions);
      showHardware(hardware);
      fillVersions(summary.versions);
      const range = { game: summary.game, from: summary.from, to: summary.to, version: summary.version || "" };
      // A shared link of days gone by does not show the last hour: said in its place.
      const live = views.live(range).catch((error) => {
        $("live-text").textContent = error.message;
      });
      await Promise.all([views.messages(range), views.retention(range), views.compare(range), live, views.markers(range)]);
      if (mine !== generation) return;
      shown = range;
      document.body.dataset.state = "ready";
    } catch (error) {
      if (mine !== generation) return;
      $("problem").textContent = "The numbers could not be loaded: " + error.message;
      $("problem").hidden = false;
      document.body.dataset.state = "error";
    }
  }

  // While the server folds reports it already stored into the numbers (after an update,
  // or on a large database opened anew), the page says how far it is and asks again; once
  // caught up, it loads the numbers again. Nothing waits for it.
  const kStatusEvery = 3000;
  let catchingUp = false;
  async function watchStatus() {
    let status;
    try {
      status = await fetchJson("api/status", {});
    } catch (error) {
      setTimeout(watchStatus, kStatusEvery);
      return;
    }
    if (status.caught_up) {
      $("catching-up").hidden = true;
      if (catchingUp) load(currentFilter());
      catchingUp = false;
      return;
    }
    catchingUp = true;
    const folded = status.folded_id.toLocaleString("en-US");
    const latest = status.latest_id.toLocaleString("en-US");
    $("catching-up-text").textContent =
      "The numbers are catching up with the stored reports: " + percent(status.progress) + " folded in (report " +
      folded + " of " + latest + "). Until then they leave out the rest.";
    $("catching-up-progress").value = status.progress;
    $("catching-up").hidden = false;
    setTimeout(watchStatus, kStatusEvery);
  }

  // The calendar beside each date: the browser's own picker, whose choice is written into
  // the field as YYYY-MM-DD.
  for (const button of document.querySelectorAll("button.calendar")) {
    const field = $(button.dataset.for);
    const picker = document.querySelector('input.picker[data-for="' + button.dataset.for + '"]');
    button.addEventListener("click", () => {
      picker.value = /^\d{4}-\d{2}-\d{2}$/.test(field.value) ? field.value : "";
      picker.showPicker();
    });
    picker.addEventListener("change", () => {
      if (picker.value) field.value = picker.value;
      field.focus();
    });
  }

  $("message-search").addEventListener("submit", (event) => {
    event.preventDefault();
    reloadView("messages");
  });
  $("hide-ticks").addEventListener("change", () => reloadView("messages"));
  $("cohort").addEventListener("change", () => reloadView("retention"));
  $("compare-a").addEventListener("change", () => reloadView("compare"));
  $("compare-b").addEventListener("change", () => reloadView("compare"));

  // The live view asks again on its own, without reloading the page; a failed ask waits
  // for the next.
  const kLiveEvery = 5000;
  setInterval(() => {
    if (shown && document.body.dataset.state === "ready") views.live(shown).catch(() => {});
  }, kLiveEvery);

  // Versions are a game's own: another game starts from all of its versions.
  $("game").addEventListener("change", () => {
    $("version").value = "";
  });

  window.TallyMarkers.bindForm(() => (shown ? shown.game : ""), () => reloadView("markers"));

  $("filter").addEventListener("submit", (event) => {
    event.preventDefault();
    const filter = currentFilter();
    history.replaceState(null, "", query(filter) || location.pathname);
    load(filter);
  });

  const params = new URLSearchParams(location.search);
  load({
    game: params.get("game") || "",
    from: params.get("from") || "",
    to: params.get("to") || "",
    version: params.get("version") || "",
  }, true);
  watchStatus();
})();
