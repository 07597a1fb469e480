// The sign-in page: a name and a password for a session cookie, then the dashboard. A
// browser that is signed in already goes straight on.
(function () {
  "use strict";
  const $ = (id) => document.getElementById(id);

  function problem(text) {
    $("signin-problem").textContent = text;
    $("signin-problem").hidden = !text;
  }

  $("signin").addEventListener("submit", async (event) => {
    event.preventDefault();
    problem("");
    $("signin-submit").disabled = true;
    try {
      const response = await fetch("api/signin", {
        method: "POST",
        headers: { "Content-Type": "application/json", Accept: "application/json" },
        body: JSON.stringify({ name: $("signin-name").value, password: $("signin-password").value }),
      });
      const body = await response.json().catch(() => ({}));
      if (response.ok) {
        location.replace("./");
        return;
      }
      if (response.status === 429) {
        problem("Too many failed sign-ins: wait " + (response.headers.get("Retry-After") || "a few") + " seconds, then try again.");
      } else if (response.status === 401) {
        problem("That name and password do not sign in.");
      } else {
        problem(body.error || "The server answered " + response.status + ".");
      }
      $("signin-password").value = "";
      $("signin-password").focus();
    } catch (error) {
      problem("The server cannot be reached: " + error.message);
    } finally {
      $("signin-submit").disabled = false;
    }
  });

  fetch("api/me", { headers: { Accept: "application/json" } })
    .then((response) => {
      if (response.ok) location.replace("./");
      else document.body.dataset.state = "ready";
    })
    .catch(() => {
      document.body.dataset.state = "ready";
    });
})();
