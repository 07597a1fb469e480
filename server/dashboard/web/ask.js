// What the page's scripts share in asking the server: the page's own address for a path,
// and a JSON request whose changes carry the X-CSRF-Token that api/me gives.
window.tallyAsk = (function () {
  "use strict";

  // The page's own address for a path of the server, without the user name and password
  // that the page's address may carry (http://studio:TOKEN@host/): fetch refuses an address
  // that holds them, and the browser sends the credentials it signed in with anyway.
  function address(path) {
    const url = new URL(path, document.baseURI);
    url.username = "";
    url.password = "";
    return url.href;
  }

  let csrf = null;
  async function csrfToken() {
    if (csrf === null) {
      const response = await fetch(address("api/me"), { headers: { Accept: "application/json" } });
      csrf = response.ok ? (await response.json()).csrf || "" : "";
    }
    return csrf;
  }

  // The answer's JSON; refused, an error with the server's words. body: an object, or JSON
  // text as the person typed it.
  async function send(method, path, body) {
    const options = { method, headers: { Accept: "application/json" } };
    if (method !== "GET") options.headers["X-CSRF-Token"] = await csrfToken();
    if (body !== undefined) {
      options.headers["Content-Type"] = "application/json";
      options.body = typeof body === "string" ? body : JSON.stringify(body);
    }
    const response = await fetch(address(path), options);
    const answer = await response.json().catch(() => ({}));
    if (!response.ok) throw new Error(answer.error || "the server answered " + response.status);
    return answer;
  }

  return { address, send };
})();
