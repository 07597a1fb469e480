// The alerts page: GET api/alerts, and the settings' PUT and DELETE.
(function () {
  "use strict";
  const { send } = window.tallyAsk;
  const $ = (id) => document.getElementById(id);

  function problem(error) {
    $("problem").textContent = error ? error.message : "";
    $("problem").hidden = !error;
  }

  function fill(name, rows, emptyText) {
    const body = document.querySelector('[data-table="' + name + '"] tbody');
    body.replaceChildren();
    for (const cells of rows) {
      const row = document.createElement("tr");
      for (const content of cells) {
        const cell = document.createElement("td");
        cell.className = "text";
        cell.append(content);
        row.append(cell);
      }
      body.append(row);
    }
    if (rows.length === 0) {
      const row = document.createElement("tr");
      const cell = document.createElement("td");
      cell.colSpan = 4;
      cell.className = "empty";
      cell.textContent = emptyText;
      row.append(cell);
      body.append(row);
    }
  }

  // Remove (or, for the file's own, a word that it is set there); Edit fills the form.
  function actions(kind, key, entry) {
    const span = document.createElement("span");
    if (entry.from_file) {
      span.textContent = "alerts file";
      return span;
    }
    const edit = document.createElement("button");
    edit.type = "button";
    edit.className = "link";
    edit.textContent = "Edit";
    edit.addEventListener("click", () => {
      const copy = Object.assign({}, entry);
      delete copy.from_file;
      delete copy.state;
      $("setting-kind").value = kind;
      $("setting-json").value = JSON.stringify(copy);
    });
    const remove = document.createElement("button");
    remove.type = "button";
    remove.className = "link";
    remove.textContent = "Remove";
    remove.addEventListener("click", () => {
      send("DELETE", "api/alerts/" + kind + "?" + new URLSearchParams({ [key]: entry[key] })).then(load, problem);
    });
    span.append(edit, " ", remove);
    return span;
  }

  function show(alerts) {
    fill("rules", alerts.rules.map((rule) => [
      rule.name + " (" + rule.kind + (rule.game ? ", " + rule.game : "") + ")",
      rule.state.firing ? "firing since " + rule.state.since : "quiet",
      rule.state.detail,
      actions("rules", "name", rule),
    ]), "No rules yet.");
    fill("receivers", alerts.receivers.map((receiver) => [
      receiver.name,
      receiver.kind + (receiver.format && receiver.format !== "json" ? " (" + receiver.format + ")" : ""),
      receiver.kind === "email" ? receiver.to.join(", ") : receiver.url || "URL in the secret " + receiver.url_secret,
      actions("receivers", "name", receiver),
    ]), "No receivers yet.");
    fill("digests", alerts.digests.map((digest) => [
      digest.game || "(plain report path)",
      digest.weekday + " " + String(digest.hour).padStart(2, "0") + ":00",
      digest.receivers.join(", "),
      actions("digests", "game", digest),
    ]), "No digests yet.");
    fill("messages", alerts.messages.map((message) => [
      message.made_at,
      message.receiver,
      message.line,
      message.status === "sent" ? message.sent_at : message.status === "waiting" ? "waiting (" + (message.error || "not tried yet") + ")" : message.error,
    ]), "No messages yet.");
  }

  async function load() {
    try {
      show(await send("GET", "api/alerts"));
      problem(null);
      document.body.dataset.state = "ready";
    } catch (error) {
      problem(error);
      document.body.dataset.state = "error";
    }
  }

  $("setting-form").addEventListener("submit", (event) => {
    event.preventDefault();
    send("PUT", "api/alerts/" + $("setting-kind").value, $("setting-json").value).then(load, problem);
  });
  load();
  setInterval(load, 15000);
})();
