// Points the demo's widget at the service and shows what the form would send and which events the widget fired.
"use strict";

// The service address: the "api" query parameter, else this page's host on
// port 8080, or the loopback address when the page is opened from a file.
function serviceAddress() {
  const given = new URLSearchParams(location.search).get("api");
  if (given) return given.replace(/\/+$/, "");
  if (location.protocol === "http:" || location.protocol === "https:") {
    return `${location.protocol}//${location.hostname}:8080`;
  }
  return "http://127.0.0.1:8080";
}

const widget = document.getElementById("captcha");
widget.dataset.api = serviceAddress();
const params = new URLSearchParams(location.search);
for (const key of ["lifetime", "lang", "audio"]) {
  if (params.has(key)) widget.dataset[key] = params.get(key);
}

const events = document.getElementById("events");
for (const name of ["passed", "failed", "expired", "error"]) {
  widget.addEventListener(`tessaly:${name}`, (e) => {
    const item = document.createElement("li");
    item.textContent = `tessaly:${name} ${JSON.stringify(e.detail)}`;
    events.prepend(item);
  });
}

// A site's back end would now ask the service's /verify whether the captcha was passed.
document.getElementById("demo").addEventListener("submit", (e) => {
  e.preventDefault();
  const id = new FormData(e.target).get("captchaid");
  document.getElementById("sent").textContent = id
    ? `The form would send captchaid=${id}.`
    : "The form would send no captcha: pass the captcha first.";
});
