// Markers on the charts over time: the first day of each game version (the server finds
// them) and the studio's own notes, drawn as dashed lines with their text, listed in a
// table, added and removed with the note form.
(function () {
  "use strict";
  const { send } = window.tallyAsk;

  const kVersionColor = "#7c3aed";
  const kNoteColor = "#b45309";

  // Chart.js plugin: a chart's `$days` (its labels' days) and `$markers` ({day, text, kind}).
  const plugin = {
    id: "tallyMarkers",
    afterDatasetsDraw(chart) {
      const days = chart.$days || [];
      const markers = chart.$markers || [];
      const x = chart.scales.x;
      const area = chart.chartArea;
      const ctx = chart.ctx;
      let drawn = 0;
      ctx.save();
      ctx.font = "11px 'DejaVu Sans', sans-serif";
      for (const marker of markers) {
        const index = days.indexOf(marker.day);
        if (index < 0) continue;
        const px = x.getPixelForValue(index);
        ctx.strokeStyle = ctx.fillStyle = marker.kind === "version" ? kVersionColor : kNoteColor;
        ctx.setLineDash([4, 3]);
        ctx.lineWidth = 1.5;
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
        // The text beside its line, within the chart, rows apart so that close ones stay legible.
        const width = ctx.measureText(marker.text).width;
        const left = Math.max(area.left, Math.min(px + 3, area.right - width));
        ctx.fillText(marker.text, left, area.top + 11 + (drawn % 3) * 13);
        drawn += 1;
      }
      ctx.restore();
      chart.canvas.dataset.markers = String(drawn);
    },
  };

  function markerList(answer) {
    const list = answer.versions.map((v) => ({ day: v.day, text: "version " + v.version, kind: "version" }));
    for (const note of answer.notes) list.push({ day: note.day, text: note.text, kind: "note", id: note.id });
    list.sort((a, b) => (a.day < b.day ? -1 : a.day > b.day ? 1 : 0));
    return list;
  }

  // Draws the answer's markers on the chart and lists them; onChange: after a note went.
  function show(answer, chart, onChange) {
    const list = markerList(answer);
    if (chart) {
      chart.$markers = list;
      chart.update("none");
    }
    const body = document.querySelector('[data-table="markers"] tbody');
    body.replaceChildren();
    for (const marker of list) {
      const row = document.createElement("tr");
      const day = document.createElement("td");
      day.textContent = marker.day;
      const text = document.createElement("td");
      text.className = "text";
      const kind = document.createElement("span");
      kind.className = "badge " + marker.kind;
      kind.textContent = marker.kind === "version" ? "release" : "note";
      text.append(kind, " ", marker.text);
      const action = document.createElement("td");
      if (marker.kind === "note") {
        const remove = document.createElement("button");
        remove.type = "button";
        remove.className = "link";
        remove.textContent = "Remove";
        remove.setAttribute("aria-label", "Remove the note " + marker.text);
        remove.addEventListener("click", () => {
          send("DELETE", "api/notes?id=" + marker.id).then(onChange, showProblem);
        });
        action.append(remove);
      }
      row.append(day, text, action);
      body.append(row);
    }
    if (list.length === 0) {
      const row = document.createElement("tr");
      const cell = document.createElement("td");
      cell.colSpan = 3;
      cell.className = "empty";
      cell.textContent = "No releases or notes in this range.";
      row.append(cell);
      body.append(row);
    }
  }

  function showProblem(error) {
    const problem = document.getElementById("note-problem");
    problem.textContent = "The note could not be saved: " + error.message;
    problem.hidden = false;
  }

  // The note form adds to the game shown; onAdded: after it was saved.
  function bindForm(game, onAdded) {
    const form = document.getElementById("note-form");
    form.addEventListener("submit", (event) => {
      event.preventDefault();
      document.getElementById("note-problem").hidden = true;
      const note = { game: game(), day: document.getElementById("note-day").value, text: document.getElementById("note-text").value };
      send("POST", "api/notes", note).then(() => {
        document.getElementById("note-text").value = "";
        onAdded();
      }, showProblem);
    });
  }

  window.TallyMarkers = { plugin, show, bindForm };
})();
