// The embeddable captcha widget: renders a captcha inside every element of class "tessaly" and hands the passed identifier to its form.
(function () {
  "use strict";

  // A captcha holds 6 pictures unless the service is set to show up to 16.
  const kMinPictures = 6;
  const kMaxPictures = 16;
  // Up to this many pictures are laid out three a row, more four a row.
  const kThreeARow = 9;
  const kWaitMs = 10000;
  // Tries at a recording while the service says it is busy rendering
  // others, and the longest pause between them.
  const kRecordingTries = 4;
  const kMostRetrySeconds = 5;
  // Seconds before the end of a lifetime at which the widget warns once.
  const kWarnSeconds = 60;
  // The widget's own deadline runs this much ahead of the service's, so
  // that an answer sent in the last moment is not judged on an expired captcha.
  const kLifetimeMarginSeconds = 2;

  // Every text the widget shows or announces, by language. Functions take
  // the values they name; categories come from the service in English and
  // are given a local name where the table has one.
  const kMessages = {
    en: {
      loading: "Loading a captcha…",
      noCaptcha: "No captcha to show",
      question: (c) => `Select every picture of ${/^[aeiou]/i.test(c) ? "an" : "a"} ${c}`,
      hint: (c) =>
        `Click a picture, or focus it and press Space, to select it or clear it. Then choose Verify. ` +
        `Some captchas show no ${c} at all: then select nothing and choose Verify.`,
      picture: (n, total) => `Picture ${n} of ${total}`,
      verify: "Verify",
      audioSwitch: "Audio challenge",
      newCaptcha: "New captcha",
      ready: (q) => `Captcha ready. ${q}.`,
      checking: "Checking your answer…",
      passed: "Correct: you passed the check.",
      wrong:
        "Not quite: that answer was wrong, or this captcha had expired or was already answered. " +
        "Here is a new captcha.",
      expired: "This captcha has expired. Here is a new one.",
      passExpired: "The passed check has expired before the form was sent. Here is a new captcha.",
      timeLeft: (t) => `Time left: ${t}`,
      warn: "One minute left to answer this captcha.",
      audioTitle: "Listen to the recording",
      audioQuestion: "Type the digits you hear",
      audioHint: "Play the recording and type the digits you hear, then choose Verify. Spaces do not matter.",
      audioPlayer: "Spoken digits",
      audioReady: "Audio challenge ready. Play the recording, then type the digits you hear.",
      pictureReady: (q) => `Picture challenge again. ${q}.`,
      unreachable: (api) => `The captcha service at ${api} cannot be reached. Check that it is running, then try again.`,
      timeout: (api) => `The captcha service at ${api} did not answer in time. Try again.`,
      retry: "Try again",
      noImages: "The service has no pictures to show yet. Try again later.",
      makeFailed: (status) => `The service could not make a captcha (error ${status}). Try again.`,
      unreadable: "The service sent a captcha this page cannot read. Try again.",
      pictureFailed: (n, total) => `Picture ${n} of ${total} could not be loaded. Choose New captcha to try again.`,
      audioFailed: "The recording could not be loaded. Choose New captcha to try again.",
      audioOff: "The audio challenge is not available on this service.",
      answerFailed: (status) => `Your answer could not be checked (error ${status}). Try again.`,
      verdictUnreadable: "The service sent a verdict this page cannot read. Try again.",
      unknown: "Something went wrong. Choose New captcha to try again.",
      categories: {},
    },
    de: {
      loading: "Captcha wird geladen…",
      noCaptcha: "Kein Captcha verfügbar",
      question: (c) => `Wählen Sie jedes Bild mit ${c}`,
      hint: (c) =>
        `Klicken Sie auf ein Bild oder wählen Sie es an und drücken Sie die Leertaste, um es zu markieren ` +
        `oder die Markierung aufzuheben. Wählen Sie dann „Prüfen“. Manche Captchas zeigen gar kein Bild mit ${c}: ` +
        `markieren Sie dann nichts und wählen Sie „Prüfen“.`,
      picture: (n, total) => `Bild ${n} von ${total}`,
      verify: "Prüfen",
      audioSwitch: "Audio-Aufgabe",
      newCaptcha: "Neues Captcha",
      ready: (q) => `Captcha bereit. ${q}.`,
      checking: "Ihre Antwort wird geprüft…",
      passed: "Richtig: Sie haben die Prüfung bestanden.",
      wrong:
        "Leider nicht: Die Antwort war falsch, oder das Captcha war abgelaufen oder schon beantwortet. " +
        "Hier ist ein neues Captcha.",
      expired: "Dieses Captcha ist abgelaufen. Hier ist ein neues.",
      passExpired: "Die bestandene Prüfung ist abgelaufen, bevor das Formular gesendet wurde. Hier ist ein neues Captcha.",
      timeLeft: (t) => `Verbleibende Zeit: ${t}`,
      warn: "Noch eine Minute, um dieses Captcha zu beantworten.",
      audioTitle: "Hören Sie die Aufnahme",
      audioQuestion: "Geben Sie die Ziffern ein, die Sie hören",
      audioHint: "Spielen Sie die Aufnahme ab und geben Sie die gehörten Ziffern ein. Wählen Sie dann „Prüfen“. Leerzeichen spielen keine Rolle.",
      audioPlayer: "Gesprochene Ziffern",
      audioReady: "Audio-Aufgabe bereit. Spielen Sie die Aufnahme ab und geben Sie die Ziffern ein.",
      pictureReady: (q) => `Wieder die Bildaufgabe. ${q}.`,
      unreachable: (api) => `Der Captcha-Dienst unter ${api} ist nicht erreichbar. Prüfen Sie, ob er läuft, und versuchen Sie es erneut.`,
      timeout: (api) => `Der Captcha-Dienst unter ${api} hat nicht rechtzeitig geantwortet. Versuchen Sie es erneut.`,
      retry: "Erneut versuchen",
      noImages: "Der Dienst hat noch keine Bilder. Versuchen Sie es später erneut.",
      makeFailed: (status) => `Der Dienst konnte kein Captcha erstellen (Fehler ${status}). Versuchen Sie es erneut.`,
      unreadable: "Der Dienst hat ein Captcha gesendet, das diese Seite nicht lesen kann. Versuchen Sie es erneut.",
      pictureFailed: (n, total) => `Bild ${n} von ${total} konnte nicht geladen werden. Wählen Sie „Neues Captcha“.`,
      audioFailed: "Die Aufnahme konnte nicht geladen werden. Wählen Sie „Neues Captcha“.",
      audioOff: "Die Audio-Aufgabe ist bei diesem Dienst nicht verfügbar.",
      answerFailed: (status) => `Ihre Antwort konnte nicht geprüft werden (Fehler ${status}). Versuchen Sie es erneut.`,
      verdictUnreadable: "Der Dienst hat ein Ergebnis gesendet, das diese Seite nicht lesen kann. Versuchen Sie es erneut.",
      unknown: "Etwas ist schiefgegangen. Wählen Sie „Neues Captcha“.",
      categories: { leopard: "einem Leoparden", cat: "einer Katze", dog: "einem Hund", car: "einem Auto" },
    },
  };

  // The language of `el`: data-lang, else the nearest lang attribute; the
  // primary subtag picks the table, English where there is none.
  function languageOf(el) {
    const given = el.dataset.lang || el.closest("[lang]")?.getAttribute("lang") || "en";
    const primary = given.toLowerCase().split("-")[0];
    return Object.hasOwn(kMessages, primary) ? primary : "en";
  }

  // "90s", "10m", "1h30m" or a bare number of seconds, as seconds; null for anything else.
  function parseLifetime(text) {
    if (!text) return null;
    if (/^\d+$/.test(text)) return Number(text) > 0 ? Number(text) : null;
    const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(text.trim());
    if (!m || (!m[1] && !m[2] && !m[3])) return null;
    const seconds = Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
    return seconds > 0 ? seconds : null;
  }

  function clockText(seconds) {
    const s = Math.max(0, Math.ceil(seconds));
    const h = Math.floor(s / 3600);
    const m = Math.floor((s % 3600) / 60);
    const rest = String(s % 60).padStart(2, "0");
    return h > 0 ? `${h}:${String(m).padStart(2, "0")}:${rest}` : `${m}:${rest}`;
  }

  // The service address: data-api, else the origin this script was loaded
  // from (the service serves it), else this page's origin.
  const scriptOrigin = (() => {
    try {
      return new URL(document.currentScript.src).origin;
    } catch {
      return location.origin;
    }
  })();

  // A failure whose text is written for the person using the page; `status` is the HTTP status where one came;
  // `unavailable` when the service could not be reached or did not answer within kWaitMs.
  class WidgetError extends Error {
    constructor(message, status, unavailable = false) {
      super(message);
      this.status = status;
      this.unavailable = unavailable;
    }
  }

  let widgetCount = 0;

  function element(tag, props = {}, attrs = {}) {
    const el = Object.assign(document.createElement(tag), props);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, v);
    return el;
  }

  class Widget {
    constructor(host) {
      this.host = host;
      this.api = (host.dataset.api || scriptOrigin).replace(/\/+$/, "");
      this.fieldName = host.dataset.field || "tessaly-captchaid";
      // For a service whose captchas do not say their lifetime.
      this.lifetime = parseLifetime(host.dataset.lifetime);
      this.offerAudio = host.dataset.audio === "true";
      this.powWorkerUrl = host.dataset.powWorker || `${this.api}/pow-worker.js`;
      // The site's public key, sent as a query parameter: a header would cost a preflight.
      this.siteQuery = host.dataset.sitekey ? `?sitekey=${encodeURIComponent(host.dataset.sitekey)}` : "";
      this.lang = languageOf(host);
      this.t = kMessages[this.lang];
      // The captcha on show: {id, kind, tiles, answered, lifetime, deadline, answerAt}; null while loading or after a failure.
      this.current = null;
      // Bumped by every load, so that replies meant for an earlier captcha are dropped.
      this.generation = 0;
      this.timer = null;
      this.worker = null;
      // The object URL of the recording in the player, revoked when the next one replaces it.
      this.recordingUrl = null;
      // How many pictures the last captcha held: the placeholders while the next loads.
      this.shownCount = kMinPictures;
      this.build();
    }

    build() {
      const n = ++widgetCount;
      const id = (part) => `tessaly-${n}-${part}`;
      const t = this.t;
      this.host.classList.add("tessaly-widget");
      this.host.setAttribute("lang", this.lang);
      this.question = element("p", { className: "tessaly-question", id: id("question"), tabIndex: -1 });
      this.hint = element("p", { className: "tessaly-hint", id: id("hint"), hidden: true });
      this.grid = element("div", { className: "tessaly-grid", hidden: true }, {
        role: "group", "aria-labelledby": id("question"), "aria-describedby": id("hint"),
      });
      this.audioPanel = element("div", { className: "tessaly-audio", hidden: true });
      this.audio = element("audio", { controls: true, preload: "auto" }, { "aria-label": t.audioPlayer });
      this.spoken = element("input", { type: "text", id: id("spoken"), autocomplete: "off", spellcheck: false }, {
        inputmode: "numeric", "aria-describedby": id("hint"),
      });
      const spokenLabel = element("label", { htmlFor: id("spoken"), textContent: t.audioQuestion });
      this.audioPanel.append(this.audio, spokenLabel, this.spoken);
      this.timeLeft = element("p", { className: "tessaly-time", hidden: true });
      this.alertBox = element("div", { className: "tessaly-message tessaly-alert" }, { role: "alert" });
      this.statusBox = element("div", { className: "tessaly-message tessaly-status" }, { role: "status" });
      this.verify = element("button", { type: "button", className: "tessaly-primary", textContent: t.verify, hidden: true });
      this.audioSwitch = element("button", { type: "button", textContent: t.audioSwitch, hidden: !this.offerAudio }, {
        "aria-pressed": "false",
      });
      this.newButton = element("button", { type: "button", textContent: t.newCaptcha });
      // Shown only after the service could not be reached or stopped answering.
      this.retry = element("button", { type: "button", className: "tessaly-retry", textContent: t.retry, hidden: true });
      const actions = element("div", { className: "tessaly-actions" });
      actions.append(this.verify, this.retry, this.audioSwitch, this.newButton);
      this.field = element("input", { type: "hidden", name: this.fieldName, value: "" });
      this.host.replaceChildren(this.question, this.hint, this.grid, this.audioPanel, this.timeLeft,
        this.alertBox, this.statusBox, actions, this.field);

      this.verify.addEventListener("click", () => this.submit());
      this.newButton.addEventListener("click", () => this.load(this.kind(), { focus: true }));
      this.retry.addEventListener("click", () => this.load(this.kind(), { focus: true }));
      this.audioSwitch.addEventListener("click", () => {
        const toAudio = this.audioSwitch.getAttribute("aria-pressed") !== "true";
        this.load(toAudio ? "audio" : "picture", { focus: true });
      });
      // Enter in the digits field checks the answer instead of sending the site's form.
      this.spoken.addEventListener("keydown", (e) => {
        if (e.key === "Enter") {
          e.preventDefault();
          this.submit();
        }
      });
    }

    kind() {
      return this.audioSwitch.getAttribute("aria-pressed") === "true" ? "audio" : "picture";
    }

    emit(name, detail) {
      this.host.dispatchEvent(new CustomEvent(`tessaly:${name}`, { bubbles: true, detail: { field: this.fieldName, ...detail } }));
    }

    request(path, options = {}) {
      return this.fetchText(this.api + path, options);
    }

    // Every request gives up after kWaitMs, so that a service that stops
    // answering is told as such instead of leaving the widget loading.
    unavailableError(e) {
      const timedOut = e.name === "TimeoutError";
      return new WidgetError(timedOut ? this.t.timeout(this.api) : this.t.unreachable(this.api), null, true);
    }

    async fetchText(url, options = {}) {
      try {
        const reply = await fetch(url, { ...options, signal: AbortSignal.timeout(kWaitMs) });
        return { ok: reply.ok, status: reply.status, text: await reply.text() };
      } catch (e) {
        throw this.unavailableError(e);
      }
    }

    clearMessages() {
      this.alertBox.textContent = "";
      this.statusBox.textContent = "";
      this.statusBox.className = "tessaly-message tessaly-status";
    }

    announce(text, tone) {
      this.statusBox.className = `tessaly-message tessaly-status${tone ? ` tessaly-${tone}` : ""}`;
      this.statusBox.textContent = text;
    }

    stopTimer() {
      clearInterval(this.timer);
      this.timer = null;
      this.timeLeft.hidden = true;
    }

    stopWorker() {
      this.worker?.terminate();
      this.worker = null;
    }

    // Shows the time left of the captcha on show, warns once a minute before
    // its end and, at the end, replaces it (a passed one as well, whose pass
    // the site could no longer verify).
    startTimer() {
      this.stopTimer();
      const mine = this.current;
      if (!mine.lifetime) return;
      let warned = false;
      const tick = () => {
        if (this.current !== mine) return;
        const left = (mine.deadline - Date.now()) / 1000;
        if (left <= 0) return this.expire();
        this.timeLeft.textContent = this.t.timeLeft(clockText(left));
        if (!warned && left <= kWarnSeconds && !mine.answered && mine.lifetime > kWarnSeconds) {
          warned = true;
          this.announce(this.t.warn);
        }
      };
      this.timeLeft.hidden = false;
      tick();
      this.timer = setInterval(tick, 1000);
    }

    expire() {
      const was = this.current;
      const passed = was.passed === true;
      this.field.value = "";
      this.emit("expired", { captchaid: was.id, passed });
      this.load(was.kind, { focus: this.host.contains(document.activeElement), after: passed ? this.t.passExpired : this.t.expired });
    }

    showLoading(kind) {
      this.clearMessages();
      this.stopTimer();
      this.stopWorker();
      this.question.textContent = this.t.loading;
      this.hint.hidden = true;
      this.verify.hidden = true;
      this.retry.hidden = true;
      this.audioPanel.hidden = true;
      this.host.setAttribute("aria-busy", "true");
      // Placeholders keep the widget's size while the pictures load.
      const placeholders = Array.from({ length: this.shownCount }, () => element("div", { className: "tessaly-tile tessaly-placeholder" }));
      this.layOut(this.shownCount);
      this.grid.replaceChildren(...placeholders);
      this.grid.setAttribute("aria-hidden", "true");
      this.grid.hidden = kind !== "picture";
      this.host.classList.remove("tessaly-passed");
    }

    failLoad(e) {
      this.current = null;
      this.question.textContent = this.t.noCaptcha;
      this.grid.hidden = true;
      this.grid.replaceChildren();
      this.audioPanel.hidden = true;
      this.hint.hidden = true;
      this.verify.hidden = true;
      this.host.setAttribute("aria-busy", "false");
      this.retry.hidden = !(e instanceof WidgetError && e.unavailable);
      this.showError(e);
      if (!this.retry.hidden) this.emit("unavailable", { message: e.message });
    }

    showError(e) {
      if (!(e instanceof WidgetError)) console.error(e);
      const message = e instanceof WidgetError ? e.message : this.t.unknown;
      this.alertBox.textContent = message;
      this.emit("error", { message, status: e.status ?? null });
    }

    // Loads a new captcha of `kind` ("picture" or "audio"); `after` is said
    // together with its readiness (why it was replaced); with `focus` the
    // question takes the focus once it is on show.
    async load(kind = "picture", { focus = false, after = "" } = {}) {
      const mine = ++this.generation;
      this.current = null;
      this.field.value = "";
      this.audioSwitch.setAttribute("aria-pressed", String(kind === "audio"));
      this.showLoading(kind);
      if (after) this.announce(after);
      try {
        const shown = kind === "audio" ? await this.fetchAudio(mine) : await this.fetchPictures(mine);
        if (mine !== this.generation) return;
        this.current = shown;
        this.host.setAttribute("aria-busy", "false");
        this.startTimer();
        const ready = kind === "audio" ? this.t.audioReady : this.t.ready(this.question.textContent);
        this.announce(after ? `${after} ${ready}` : ready);
        if (focus) this.question.focus();
      } catch (e) {
        if (mine === this.generation) this.failLoad(e);
      }
    }

    async fetchCaptcha(path) {
      const reply = await this.request(path);
      if (reply.status === 404 && path.startsWith("/audio")) throw new WidgetError(this.t.audioOff, 404);
      if (!reply.ok) {
        throw new WidgetError(reply.status === 503 ? this.t.noImages : this.t.makeFailed(reply.status), reply.status);
      }
      let c = null;
      try {
        c = JSON.parse(reply.text);
      } catch {
        c = null;
      }
      if (!c || typeof c.id !== "string" || c.id === "") throw new WidgetError(this.t.unreadable);
      return c;
    }

    async fetchPictures(mine) {
      const startedAt = Date.now();
      const c = await this.fetchCaptcha(`/captcha${this.siteQuery}`);
      const receivedAt = performance.now();
      const named = (s) => typeof s === "string" && s !== "";
      if (!named(c.question) || !Array.isArray(c.imgs) || c.imgs.length < kMinPictures ||
          c.imgs.length > kMaxPictures || !c.imgs.every(named)) {
        throw new WidgetError(this.t.unreadable);
      }
      this.startProof(c, mine);
      const tiles = await Promise.all(c.imgs.map((name, i) => this.makeTile(name, i, c.imgs.length)));
      if (mine !== this.generation) return null;
      const category = this.t.categories[c.question] ?? c.question;
      this.question.textContent = this.t.question(category);
      this.hint.textContent = this.t.hint(category);
      this.shownCount = tiles.length;
      this.layOut(tiles.length);
      this.grid.replaceChildren(...tiles);
      this.grid.removeAttribute("aria-hidden");
      this.grid.hidden = false;
      this.hint.hidden = false;
      this.showVerify();
      return { id: c.id, kind: "picture", tiles, answered: false, ...this.timesOf(c, startedAt, receivedAt) };
    }

    async fetchAudio(mine) {
      const startedAt = Date.now();
      const c = await this.fetchCaptcha(`/audio${this.siteQuery}`);
      const receivedAt = performance.now();
      if (typeof c.audio !== "string" || c.audio === "") throw new WidgetError(this.t.unreadable);
      this.startProof(c, mine);
      const recording = await this.fetchRecording(`${this.api}/audio/${encodeURIComponent(c.audio)}`, mine);
      if (mine !== this.generation) return null;
      await this.loadAudio(recording);
      if (mine !== this.generation) return null;
      this.question.textContent = this.t.audioTitle;
      this.hint.textContent = this.t.audioHint;
      this.grid.hidden = true;
      this.grid.replaceChildren();
      this.spoken.value = "";
      this.spoken.disabled = false;
      this.audioPanel.hidden = false;
      this.hint.hidden = false;
      this.showVerify();
      return { id: c.id, kind: "audio", tiles: [], answered: false, ...this.timesOf(c, startedAt, receivedAt) };
    }

    // When captcha `c`, asked for at `startedAt` (Date.now) and received at
    // `receivedAt` (performance.now), may be answered: its lifetime in
    // seconds (the service's "expiresIn", else data-lifetime) and the
    // widget's deadline from it; and the moment from which an answer is
    // not judged too soon ("earliestAnswerMs" after the reply, which came
    // after the captcha was made).
    timesOf(c, startedAt, receivedAt) {
      const said = (v) => Number.isSafeInteger(v) && v > 0;
      const lifetime = said(c.expiresIn) ? c.expiresIn : this.lifetime;
      return {
        lifetime,
        deadline: lifetime ? startedAt + (lifetime - kLifetimeMarginSeconds) * 1000 : Infinity,
        answerAt: said(c.earliestAnswerMs) ? receivedAt + c.earliestAnswerMs : 0,
      };
    }

    showVerify() {
      this.verify.hidden = false;
      this.verify.disabled = false;
    }

    // The recording's bytes, fetched once: the service serves a recording
    // only a few times, and a player given its address could fetch it
    // again at every play. While the service is busy rendering others it
    // is asked again after the pause it names (Retry-After, when this page
    // may read it), a few times. Null once another captcha is on its way.
    async fetchRecording(url, mine) {
      for (let attempt = 1; ; attempt++) {
        let reply;
        try {
          reply = await fetch(url, { signal: AbortSignal.timeout(kWaitMs) });
        } catch (e) {
          throw this.unavailableError(e);
        }
        if (reply.status === 503 && attempt < kRecordingTries) {
          const seconds = Math.min(Math.max(Number(reply.headers.get("Retry-After")) || 1, 1), kMostRetrySeconds);
          await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
          if (mine !== this.generation) return null;
          continue;
        }
        if (!reply.ok) throw new WidgetError(this.t.audioFailed, reply.status);
        try {
          return await reply.blob();
        } catch {
          throw new WidgetError(this.t.audioFailed);
        }
      }
    }

    // Resolves once the recording (a Blob) can be played through.
    loadAudio(recording) {
      if (this.recordingUrl) URL.revokeObjectURL(this.recordingUrl);
      this.recordingUrl = URL.createObjectURL(recording);
      const url = this.recordingUrl;
      return new Promise((resolve, reject) => {
        const done = (ok) => {
          clearTimeout(timer);
          this.audio.oncanplaythrough = this.audio.onerror = null;
          if (ok) resolve();
          else reject(new WidgetError(this.t.audioFailed));
        };
        const timer = setTimeout(() => done(false), kWaitMs);
        this.audio.oncanplaythrough = () => done(true);
        this.audio.onerror = () => done(false);
        this.audio.src = url;
        this.audio.load();
      });
    }

    layOut(count) {
      this.grid.classList.toggle("tessaly-grid-wide", count > kThreeARow);
    }

    // Resolves once the picture is decoded, so that a grid is only shown whole.
    async makeTile(name, index, count) {
      const label = this.t.picture(index + 1, count);
      const tile = element("button", { type: "button", className: "tessaly-tile" }, { "aria-pressed": "false" });
      const img = element("img", { alt: label, draggable: false });
      const mark = element("span", { className: "tessaly-mark", textContent: "✓" }, { "aria-hidden": "true" });
      tile.append(img, mark);
      tile.addEventListener("click", () => {
        if (!this.current || this.current.answered) return;
        tile.setAttribute("aria-pressed", String(tile.getAttribute("aria-pressed") !== "true"));
      });
      await new Promise((resolve, reject) => {
        const fail = () => {
          clearTimeout(timer);
          img.removeAttribute("src");
          reject(new WidgetError(this.t.pictureFailed(index + 1, count)));
        };
        const timer = setTimeout(fail, kWaitMs);
        img.onload = () => {
          clearTimeout(timer);
          resolve();
        };
        img.onerror = fail;
        img.src = `${this.api}/image/${encodeURIComponent(name)}`;
      });
      return tile;
    }

    // A captcha reply may ask for a proof of work: the service's worker
    // script searches for the nonce while the person answers, and the
    // answer waits for it. Workers must come from the page's origin, so
    // the script is fetched and started from a blob.
    startProof(c, mine) {
      this.proof = null;
      if (!c.pow || typeof c.pow !== "object") return;
      this.proof = (async () => {
        const reply = await this.fetchText(this.powWorkerUrl);
        if (!reply.ok) throw new WidgetError(this.t.makeFailed(reply.status), reply.status);
        if (mine !== this.generation) return null;
        const url = URL.createObjectURL(new Blob([reply.text], { type: "text/javascript" }));
        this.worker = new Worker(url);
        URL.revokeObjectURL(url);
        return new Promise((resolve, reject) => {
          this.worker.onmessage = (e) => resolve(e.data?.nonce);
          this.worker.onerror = () => reject(new WidgetError(this.t.unknown));
          this.worker.postMessage({ ...c.pow, captchaid: c.id });
        });
      })();
      this.proof.catch(() => {});
    }

    async submit() {
      const current = this.current;
      if (!current || current.answered || this.verify.disabled) return;
      const mine = this.generation;
      const body = { captchaid: current.id };
      if (current.kind === "audio") body.spoken = this.spoken.value;
      else body.selection = current.tiles.map((t) => (t.getAttribute("aria-pressed") === "true" ? 1 : 0));
      this.verify.disabled = true;
      this.clearMessages();
      this.announce(this.t.checking);
      // A right answer sent sooner than the service's minimum answer time
      // would be judged wrong: it waits out the rest, the person seeing
      // that it is being checked, while the proof of work runs alongside.
      const early = current.answerAt - performance.now();
      const waited = early > 0 ? new Promise((resolve) => setTimeout(resolve, early)) : null;
      try {
        if (this.proof) body.nonce = await this.proof;
        if (waited) await waited;
        if (mine !== this.generation) return;
        // Sent as text/plain, a simple request: the service refuses a
        // preflight that asks for Content-Type.
        const reply = await this.request("/answer", {
          method: "POST",
          headers: { "Content-Type": "text/plain" },
          body: JSON.stringify(body),
        });
        if (mine !== this.generation) return;
        if (!reply.ok) throw new WidgetError(this.t.answerFailed(reply.status), reply.status);
        const verdict = reply.text.trim();
        if (verdict !== "true" && verdict !== "false") throw new WidgetError(this.t.verdictUnreadable);
        if (verdict === "true") this.pass(current);
        else this.fail(current);
      } catch (e) {
        if (mine !== this.generation) return;
        this.verify.disabled = false;
        this.statusBox.textContent = "";
        this.showError(e);
      }
    }

    pass(current) {
      current.answered = true;
      current.passed = true;
      this.stopWorker();
      for (const tile of current.tiles) tile.disabled = true;
      this.spoken.disabled = true;
      this.verify.hidden = true;
      this.field.value = current.id;
      this.host.classList.add("tessaly-passed");
      this.announce(this.t.passed, "success");
      this.question.focus();
      this.emit("passed", { captchaid: current.id, kind: current.kind });
    }

    fail(current) {
      current.answered = true;
      this.emit("failed", { captchaid: current.id, kind: current.kind });
      this.load(current.kind, { focus: true, after: this.t.wrong });
    }
  }

  const widgets = new WeakMap();

  // Renders a widget in `host` (once; a second call returns the first widget).
  function render(host) {
    if (!widgets.has(host)) {
      const w = new Widget(host);
      widgets.set(host, w);
      w.load();
    }
    return widgets.get(host);
  }

  function renderAll() {
    for (const host of document.querySelectorAll(".tessaly")) render(host);
  }

  window.Tessaly = {
    render,
    // Replaces the captcha of `host` with a new one, e.g. after the site refused the form.
    reset: (host) => render(host).load(render(host).kind()),
    messages: kMessages,
  };

  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", renderAll);
  else renderAll();
})();
