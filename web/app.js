// Drives the demo page: fetches a captcha, lets a person pick its pictures, posts the answer and shows the verdict.
"use strict";

// A captcha holds 6 pictures unless the service is set to show up to 16.
const kMinPictures = 6;
const kMaxPictures = 16;
const kWaitMs = 10000;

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

const api = serviceAddress();
const form = document.getElementById("captcha");
const question = document.getElementById("question");
const hint = document.getElementById("hint");
const grid = document.getElementById("grid");
const alertBox = document.getElementById("alert");
const statusBox = document.getElementById("status");
const verify = document.getElementById("verify");
const newButton = document.getElementById("new");

// A failure whose message is written for the person using the page.
class PageError extends Error {}

// The captcha on show: {id, tiles, answered}; null while loading or after a failure.
let current = null;
// How many pictures the last captcha held: the placeholders while the next loads.
let shownCount = kMinPictures;
// Bumped by every load, so that replies meant for an earlier captcha are dropped.
let generation = 0;

async function request(path, options = {}) {
  try {
    const reply = await fetch(api + path, { ...options, signal: AbortSignal.timeout(kWaitMs) });
    return { ok: reply.ok, status: reply.status, text: await reply.text() };
  } catch (e) {
    if (e.name === "TimeoutError") {
      throw new PageError(`The captcha service at ${api} did not answer in time. Try again.`);
    }
    throw new PageError(`The captcha service at ${api} cannot be reached. Check that it is running, then try again.`);
  }
}

function parseCaptcha(text) {
  let c;
  try {
    c = JSON.parse(text);
  } catch {
    c = null;
  }
  const named = (s) => typeof s === "string" && s !== "";
  if (!c || !named(c.id) || !named(c.question) || !Array.isArray(c.imgs) ||
      c.imgs.length < kMinPictures || c.imgs.length > kMaxPictures || !c.imgs.every(named)) {
    throw new PageError("The service sent a captcha this page cannot read. Try again.");
  }
  return c;
}

function questionText(category) {
  const article = /^[aeiou]/i.test(category) ? "an" : "a";
  return `Select every picture of ${article} ${category}`;
}

// Resolves once the picture is decoded, so that a grid is only shown whole.
function loadPicture(img, url, position, count) {
  return new Promise((resolve, reject) => {
    const fail = () => {
      clearTimeout(timer);
      img.removeAttribute("src");
      reject(new PageError(`Picture ${position} of ${count} could not be loaded. Choose New captcha to try again.`));
    };
    const timer = setTimeout(fail, kWaitMs);
    img.onload = () => {
      clearTimeout(timer);
      resolve();
    };
    img.onerror = fail;
    img.src = url;
  });
}

async function makeTile(name, index, all) {
  const tile = document.createElement("button");
  tile.type = "button";
  tile.className = "tile";
  tile.setAttribute("aria-pressed", "false");
  const img = document.createElement("img");
  img.alt = `Picture ${index + 1} of ${all.length}`;
  img.draggable = false;
  const mark = document.createElement("span");
  mark.className = "mark";
  mark.setAttribute("aria-hidden", "true");
  mark.textContent = "✓";
  tile.append(img, mark);
  tile.addEventListener("click", () => {
    if (!current || current.answered) return;
    const pressed = tile.getAttribute("aria-pressed") === "true";
    tile.setAttribute("aria-pressed", String(!pressed));
  });
  await loadPicture(img, `${api}/image/${encodeURIComponent(name)}`, index + 1, all.length);
  return tile;
}

function clearMessages() {
  alertBox.textContent = "";
  statusBox.textContent = "";
  statusBox.className = "message status";
}

function showLoading() {
  clearMessages();
  question.textContent = "Loading a captcha…";
  hint.hidden = true;
  verify.hidden = true;
  form.setAttribute("aria-busy", "true");
  const placeholders = [];
  for (let i = 0; i < shownCount; i++) {
    const p = document.createElement("div");
    p.className = "tile placeholder";
    placeholders.push(p);
  }
  layOut(shownCount);
  grid.replaceChildren(...placeholders);
  grid.setAttribute("aria-hidden", "true");
  grid.hidden = false;
}

// Three pictures a row up to nine, four beyond.
function layOut(count) {
  grid.style.gridTemplateColumns = `repeat(${count <= 9 ? 3 : 4}, 1fr)`;
}

function showCaptcha(captcha, tiles) {
  current = { id: captcha.id, tiles, answered: false };
  shownCount = tiles.length;
  layOut(shownCount);
  question.textContent = questionText(captcha.question);
  grid.replaceChildren(...tiles);
  grid.removeAttribute("aria-hidden");
  hint.hidden = false;
  verify.hidden = false;
  verify.disabled = false;
  form.setAttribute("aria-busy", "false");
}

function failureText(e) {
  if (e instanceof PageError) return e.message;
  console.error(e);
  return "Something went wrong. Choose New captcha to try again.";
}

// A captcha that cannot be shown leaves no grid behind, only the message.
function showLoadFailure(e) {
  current = null;
  question.textContent = "No captcha to show";
  grid.hidden = true;
  grid.replaceChildren();
  hint.hidden = true;
  verify.hidden = true;
  form.setAttribute("aria-busy", "false");
  alertBox.textContent = failureText(e);
}

// A captcha may be good for one answer and for a limited time only (the
// service's settings), and the verdict is "false" either way: the failure
// text names both causes, and every verdict offers the next captcha.
function showVerdict(solved) {
  current.answered = true;
  for (const tile of current.tiles) tile.disabled = true;
  verify.hidden = true;
  statusBox.className = `message status ${solved ? "success" : "failure"}`;
  statusBox.textContent = solved
    ? "Correct: you passed the check. Choose New captcha for another one."
    : "Not quite: that selection is wrong, or this captcha has expired or was already answered " +
      "(a captcha may last only a few minutes and take only one answer). Choose New captcha to try again.";
  newButton.classList.add("primary");
  newButton.focus();
}

async function loadCaptcha() {
  const mine = ++generation;
  current = null;
  newButton.classList.remove("primary");
  showLoading();
  try {
    const reply = await request("/captcha");
    if (!reply.ok) {
      throw new PageError(reply.status === 503
        ? "The service has no pictures to show yet. Try again later."
        : `The service could not make a captcha (error ${reply.status}). Try again.`);
    }
    const captcha = parseCaptcha(reply.text);
    const tiles = await Promise.all(captcha.imgs.map(makeTile));
    if (mine === generation) showCaptcha(captcha, tiles);
  } catch (e) {
    if (mine === generation) showLoadFailure(e);
  }
}

async function submitAnswer() {
  if (!current || current.answered || verify.disabled) return;
  const mine = generation;
  const selection = current.tiles.map((t) => (t.getAttribute("aria-pressed") === "true" ? 1 : 0));
  verify.disabled = true;
  clearMessages();
  try {
    // Sent as text/plain so that the browser makes a simple request: the
    // service's CORS filter refuses a preflight that asks for Content-Type,
    // so every embedding site must post its JSON as text/plain.
    const reply = await request("/answer", {
      method: "POST",
      headers: { "Content-Type": "text/plain" },
      body: JSON.stringify({ captchaid: current.id, selection }),
    });
    if (mine !== generation) return;
    if (!reply.ok) throw new PageError(`Your answer could not be checked (error ${reply.status}). Try again.`);
    const verdict = reply.text.trim();
    if (verdict !== "true" && verdict !== "false") {
      throw new PageError("The service sent a verdict this page cannot read. Try again.");
    }
    showVerdict(verdict === "true");
  } catch (e) {
    if (mine !== generation) return;
    verify.disabled = false;
    alertBox.textContent = failureText(e);
  }
}

form.addEventListener("submit", (e) => {
  e.preventDefault();
  submitAnswer();
});
newButton.addEventListener("click", loadCaptcha);
loadCaptcha();
