// Who is signed in (and a way out), and for admins the team's panel: people, scripts'
// tokens, shared links, the audit log and one player's machine. The figures are
// dashboard.js's; a page nobody signed in to goes to the sign-in page.
(function () {
  "use strict";
  const { address } = window.tallyAsk;
  const $ = (id) => document.getElementById(id);
  let me = null;

  function element(tag, attributes, ...children) {
    const made = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes || {})) {
      if (name === "text") made.textContent = value;
      else if (name.startsWith("on")) made.addEventListener(name.slice(2), value);
      else made.setAttribute(name, value);
    }
    for (const child of children) if (child) made.append(child);
    return made;
  }

  async function ask(path, body) {
    const options = { headers: { Accept: "application/json" } };
    if (body !== undefined) {
      options.method = "POST";
      options.headers["Content-Type"] = "application/json";
      options.headers["X-CSRF-Token"] = me.csrf;
      options.body = JSON.stringify(body);
    }
    const response = await fetch(address(path), options);
    if (!response.ok) {
      const answer = await response.json().catch(() => ({}));
      throw new Error(answer.error || "the server answered " + response.status);
    }
    return response;
  }

  async function askJson(path, body) {
    return (await ask(path, body)).json();
  }

  // A download of an answer fetched with a POST (its file name from the answer).
  async function download(path, body) {
    const response = await ask(path, body);
    const disposition = response.headers.get("Content-Disposition") || "";
    const name = (disposition.match(/filename="([^"]+)"/) || [])[1] || "download";
    const url = URL.createObjectURL(await response.blob());
    const link = element("a", { href: url, download: name });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), 60000);
  }

  function fill(tbody, rows, columns, empty) {
    tbody.replaceChildren();
    if (rows.length === 0) {
      tbody.append(element("tr", {}, element("td", { colspan: String(columns), text: empty })));
      return;
    }
    for (const cells of rows) {
      tbody.append(element("tr", {}, ...cells.map((cell) => (cell instanceof Node ? element("td", {}, cell) : element("td", { text: cell ?? "–" })))));
    }
  }

  function table(name, heads) {
    const body = element("tbody");
    const made = element(
      "table",
      { class: "team-table", "data-table": name },
      element("thead", {}, element("tr", {}, ...heads.map((head) => element("th", { scope: "col", text: head })))),
      body
    );
    return { table: element("div", { class: "team-wrap" }, made), body };
  }

  // A block of the panel: its title, a note, a problem line, and what follows.
  function block(id, title, note, ...content) {
    const problem = element("p", { class: "team-problem", role: "alert", id: id + "-problem", hidden: "" });
    return { node: element("div", { class: "team-block", id }, element("h3", { text: title }), note ? element("p", { class: "team-note", text: note }) : null, ...content, problem), problem };
  }

  function guard(problem, work) {
    return async (event) => {
      if (event) event.preventDefault();
      problem.hidden = true;
      try {
        await work(event);
      } catch (error) {
        problem.textContent = error.message;
        problem.hidden = false;
      }
    };
  }

  function input(id, label, attributes) {
    return element("label", {}, label, element("input", Object.assign({ id }, attributes || {})));
  }

  function choice(id, label, options) {
    return element("label", {}, label, element("select", { id }, ...options.map(([value, text]) => element("option", { value, text }))));
  }

  const roles = [["viewer", "viewer"], ["analyst", "analyst"], ["admin", "admin"]];
  const gameName = (game) => (game === "" ? "(plain path)" : game);

  function peopleBlock() {
    const list = table("people", ["Name", "Role", "Added", "Password", ""]);
    const form = element("form", { class: "team-form", id: "person-add" },
      input("person-name", "Name", { required: "", maxlength: "64", autocomplete: "off" }),
      choice("person-role", "Role", roles),
      input("person-password", "Password", { type: "password", required: "", minlength: "10", autocomplete: "new-password" }),
      element("button", { type: "submit", text: "Add" }));
    const made = block("team-people", "People", "Viewers see every figure; analysts also export; admins also manage this panel.", form, list.table);
    async function load() {
      const answer = await askJson("api/people");
      fill(list.body, answer.people.map((person) => {
        const role = element("select", { "aria-label": "Role of " + person.name }, ...roles.map(([value, text]) => element("option", { value, text })));
        role.value = person.role;
        role.addEventListener("change", guard(made.problem, async () => {
          await askJson("api/people/update", { name: person.name, role: role.value });
          await refresh();
        }));
        const reset = element("button", { type: "button", class: "quiet", text: "Set…", onclick: guard(made.problem, async () => {
          const password = prompt("A new password for " + person.name + " (at least 10 characters):");
          if (password) await askJson("api/people/update", { name: person.name, password });
        }) });
        const remove = element("button", { type: "button", class: "danger", text: "Remove", onclick: guard(made.problem, async () => {
          if (!confirm("Remove " + person.name + "? Their sessions end at once.")) return;
          await askJson("api/people/remove", { name: person.name });
          await refresh();
        }) });
        return [person.name, role, person.made.slice(0, 10), reset, remove];
      }), 5, "No people yet.");
    }
    form.addEventListener("submit", guard(made.problem, async () => {
      await askJson("api/people", { name: $("person-name").value, role: $("person-role").value, password: $("person-password").value });
      form.reset();
      await refresh();
    }));
    return { node: made.node, load };
  }

  function tokensBlock() {
    const list = table("tokens", ["Name", "Scope", "Game", "Made", "Ends", ""]);
    const shown = element("p", { class: "team-secret", id: "token-made", "data-text": "new token", hidden: "" });
    const form = element("form", { class: "team-form", id: "token-make" },
      input("token-name", "Name", { required: "", maxlength: "64" }),
      choice("token-scope", "Scope", [["read", "read"], ["export", "read and export"]]),
      input("token-game", "Game (empty: every game)", { maxlength: "64" }),
      element("button", { type: "submit", text: "Make" }));
    const made = block("team-tokens", "Tokens for scripts", "Sent as Authorization: Bearer TOKEN. Shown once, when made.", form, shown, list.table);
    async function load() {
      const answer = await askJson("api/tokens");
      fill(list.body, answer.tokens.map((token) => [
        token.name, token.scope, token.game === null ? "every game" : gameName(token.game), token.made.slice(0, 10),
        token.revoked ? "revoked " + token.revoked.slice(0, 10) : token.expires ? token.expires.slice(0, 10) : "never",
        token.revoked ? "" : element("button", { type: "button", class: "danger", text: "Revoke", onclick: guard(made.problem, async () => {
          await askJson("api/tokens/revoke", { id: token.id });
          await refresh();
        }) }),
      ]), 6, "No tokens yet.");
    }
    form.addEventListener("submit", guard(made.problem, async () => {
      const game = $("token-game").value.trim();
      const answer = await askJson("api/tokens", { name: $("token-name").value, scope: $("token-scope").value, game: game === "" ? null : game });
      shown.textContent = "The token " + answer.name + " (copy it now, it is not shown again): " + answer.token;
      shown.hidden = false;
      form.reset();
      await refresh();
    }));
    return { node: made.node, load };
  }

  function linksBlock() {
    const list = table("links", ["Name", "Game", "Days", "Ends", "Link", ""]);
    const form = element("form", { class: "team-form", id: "link-make" },
      input("link-name", "For whom", { required: "", maxlength: "64" }),
      input("link-game", "Game (empty: plain path)", { maxlength: "64" }),
      input("link-from", "From (optional)", { type: "date" }),
      input("link-to", "To (optional)", { type: "date" }),
      input("link-days", "Lasts (days)", { type: "number", min: "1", max: "366", value: "30" }),
      element("button", { type: "submit", text: "Make" }));
    const made = block("team-links", "Read-only links", "For someone outside the studio: one game, perhaps a range of days, until it ends or is revoked.", form, list.table);
    async function load() {
      const answer = await askJson("api/links");
      fill(list.body, answer.links.map((link) => [
        link.name, gameName(link.game), link.from || link.to ? (link.from || "…") + " to " + (link.to || "today") : "every day",
        link.revoked ? "revoked " + link.revoked.slice(0, 10) : link.expires.slice(0, 10),
        link.revoked ? "" : element("a", { href: address(link.path.slice(1)), text: "copy this link", rel: "noreferrer" }),
        link.revoked ? "" : element("button", { type: "button", class: "danger", text: "Revoke", onclick: guard(made.problem, async () => {
          await askJson("api/links/revoke", { id: link.id });
          await refresh();
        }) }),
      ]), 6, "No links yet.");
    }
    form.addEventListener("submit", guard(made.problem, async () => {
      await askJson("api/links", {
        name: $("link-name").value, game: $("link-game").value.trim(),
        from: $("link-from").value || null, to: $("link-to").value || null, days: Number($("link-days").value || 30),
      });
      form.reset();
      await refresh();
    }));
    return { node: made.node, load };
  }

  function auditBlock() {
    const list = table("audit", ["When (UTC)", "Who", "From", "What", "About", "Detail"]);
    const made = block("team-audit", "Audit log", "Sign-ins, exports, people, tokens and links changed, a machine's export or forget; the newest first.",
      element("p", { class: "team-note" }, element("a", { href: "audit.csv", download: "", id: "audit-export", text: "Download the whole log (CSV)" })), list.table);
    async function load() {
      const answer = await askJson("api/audit?limit=100");
      fill(list.body, answer.entries.map((entry) => [
        entry.at.slice(0, 19).replace("T", " "), entry.actor, entry.address, entry.action, entry.subject,
        entry.detail + (entry.machine ? " (machine " + entry.machine.slice(0, 12) + "…)" : ""),
      ]), 6, "Nothing yet.");
    }
    return { node: made.node, load };
  }

  function machineBlock() {
    const form = element("form", { class: "team-form", id: "machine-find" },
      choice("machine-by", "Named by", [["message", "a text it sent"], ["md5", "the plug-in's hash"]]),
      input("machine-value", "Text or hash", { required: "", maxlength: "1000" }),
      element("button", { type: "submit", text: "Find" }));
    const confirmBox = element("div", { class: "team-confirm", id: "machine-confirm", hidden: "" });
    const made = block("team-machine", "A player's data", "A player's request for their data or its erasure: find the machine, see what is kept, then export or forget it.", form, confirmBox);
    form.addEventListener("submit", guard(made.problem, async () => {
      const asked = { [$("machine-by").value]: $("machine-value").value.trim() };
      const found = await askJson("api/machine", asked);
      const games = found.games.map(gameName).join(", ") || "no game";
      const what = found.reports + " reports on " + found.days + " days (" + (found.first || "–").slice(0, 10) + " to " + (found.last || "–").slice(0, 10) + ") in " + games;
      confirmBox.replaceChildren(
        element("p", { "data-text": "machine found", id: "machine-found", text: "Machine " + found.machine.slice(0, 16) + "…: " + what + "." }),
        element("div", { class: "team-form" },
          element("button", { type: "button", text: "Export its reports (NDJSON)", onclick: guard(made.problem, async () => {
            await download("api/machine/export", { machine: found.machine });
            await refresh();
          }) }),
          element("button", { type: "button", class: "danger", id: "machine-forget", text: "Forget it", onclick: guard(made.problem, async () => {
            if (!confirm("Forget machine " + found.machine.slice(0, 16) + "… for good? This deletes " + what + ", and takes it out of every figure.")) return;
            const done = await askJson("api/machine/forget", { machine: found.machine });
            confirmBox.replaceChildren(element("p", { "data-text": "machine forgotten", text: "Forgotten: " + done.reports + " reports, " + done.sessions + " sessions, its place in the figures of " + done.days + " days." }));
            await refresh();
          }) })));
      confirmBox.hidden = false;
    }));
    return { node: made.node, load: async () => {} };
  }

  let blocks = [];
  async function refresh() {
    await Promise.all(blocks.map((b) => b.load().catch((error) => {
      const problem = b.node.querySelector(".team-problem");
      problem.textContent = error.message;
      problem.hidden = false;
    })));
  }

  function showAdminPanel() {
    blocks = [peopleBlock(), tokensBlock(), linksBlock(), auditBlock()];
    if (me.machines) blocks.push(machineBlock());
    const panel = element("section", { class: "panel", id: "team", "aria-labelledby": "team-title" },
      element("h2", { id: "team-title", text: "The team" }), ...blocks.map((b) => b.node));
    document.querySelector("main").append(panel);
    refresh();
  }

  function describe() {
    if (me.kind === "link") {
      const days = me.from || me.to ? ", " + (me.from || "…") + " to " + (me.to || "today") : "";
      return "Shared link " + me.name + ": " + gameName(me.game) + days;
    }
    if (me.kind === "open") return "Open on this machine (no one signed in)";
    if (me.kind === "dashboard token") return "Signed in with the dashboard's token";
    return "Signed in as " + me.name + " (" + me.role + ")";
  }

  async function start() {
    const response = await fetch(address("api/me"), { headers: { Accept: "application/json" } });
    if (response.status === 401) {
      location.replace(address("signin"));
      return;
    }
    if (!response.ok) return;
    me = await response.json();
    const who = element("div", { class: "whoami", id: "whoami" }, element("span", { id: "whoami-text", "data-text": "signed in", text: describe() }));
    if (me.signed_in && me.kind === "person") {
      who.append(element("button", { type: "button", id: "signout", text: "Sign out", onclick: async () => {
        await askJson("api/signout", {}).catch(() => {});
        location.replace(address("signin"));
      } }));
    }
    document.querySelector(".top").append(who);
    // Exports are for analysts and admins.
    if (me.role === "viewer") {
      for (const card of document.querySelectorAll(".card.export")) card.hidden = true;
    }
    // A link's game is the only one.
    if (me.game !== null) $("game").disabled = true;
    if (me.role === "admin" && me.may_change) showAdminPanel();
  }

  start();
})();
