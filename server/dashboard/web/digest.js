// The weekly digest page: GET api/digest for a game and a week, as cards and tables.
(function () {
  "use strict";
  const { address } = window.tallyAsk;
  const $ = (id) => document.getElementById(id);
  const count = new Intl.NumberFormat("en-US");

  function percent(share) {
    return share === null || share === undefined ? "not yet" : (share * 100).toFixed(1) + "%";
  }

  function number(value) {
    return value === null || value === undefined ? "–" : count.format(value);
  }

  function fill(name, rows) {
    const body = document.querySelector('[data-table="' + name + '"] tbody');
    body.replaceChildren();
    for (const cells of rows) {
      const row = document.createElement("tr");
      cells.forEach((text, i) => {
        const cell = document.createElement("td");
        cell.textContent = text;
        if (i === 0) cell.className = "text";
        row.append(cell);
      });
      body.append(row);
    }
    if (rows.length === 0) {
      const row = document.createElement("tr");
      const cell = document.createElement("td");
      cell.colSpan = 4;
      cell.className = "empty";
      cell.textContent = "None this week.";
      row.append(cell);
      body.append(row);
    }
  }

  function show(digest) {
    $("digest-range").textContent =
      (digest.game ? digest.game + ": " : "") + digest.week + " to " + digest.last_day + ", beside the week of " + digest.week_before + " (UTC)";
    $("digest-players").textContent = number(digest.players.week);
    $("digest-players-before").textContent = "players (" + number(digest.players.week_before) + " the week before)";
    $("digest-new").textContent = number(digest.new_players.week);
    $("digest-new-before").textContent = "new players (" + number(digest.new_players.week_before) + " the week before)";
    fill("digest-retention", digest.retention.map((c) => [c.cohort, number(c.machines), percent(c.day_1), percent(c.day_7)]));
    fill("digest-chapters", digest.chapters.map((c) => [c.chapter, number(c.week), number(c.week_before)]));
    fill("digest-messages", digest.messages.map((m) => [m.text + (m.new ? " (new)" : ""), number(m.week), number(m.week_before)]));
  }

  async function load() {
    document.body.dataset.state = "loading";
    const params = new URLSearchParams();
    if ($("digest-game").value) params.set("game", $("digest-game").value);
    if ($("digest-week").value) params.set("week", $("digest-week").value);
    const text = params.toString();
    try {
      const response = await fetch(address("api/digest" + (text ? "?" + text : "")), { headers: { Accept: "application/json" } });
      const body = await response.json().catch(() => ({}));
      if (!response.ok) throw new Error(body.error || "the server answered " + response.status);
      $("problem").hidden = true;
      $("digest-week").value = body.week;
      show(body);
      document.body.dataset.state = "ready";
    } catch (error) {
      $("problem").textContent = "The digest could not be loaded: " + error.message;
      $("problem").hidden = false;
      document.body.dataset.state = "error";
    }
  }

  const params = new URLSearchParams(location.search);
  $("digest-game").value = params.get("game") || "";
  $("digest-week").value = params.get("week") || "";
  $("digest-filter").addEventListener("submit", (event) => {
    event.preventDefault();
    load();
  });
  $("digest-print").addEventListener("click", () => window.print());
  load();
})();
