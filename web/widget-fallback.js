// Shows the widget's fallback text when widget.js did not run: a file a site serves from its own origin, for pages whose policy refuses inline event handlers.
(function () {
  "use strict";

  // The page's load event waits for every script, widget.js included, so
  // that a page without window.Tessaly by then never got the widget (the
  // service is down, blocked or unreachable). A widget that renders removes
  // its fallback itself.
  window.addEventListener("load", () => {
    if (window.Tessaly) return;
    for (const p of document.querySelectorAll(".tessaly-fallback")) p.hidden = false;
  });
})();
