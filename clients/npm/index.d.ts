// Types of the captcha widget's ES module (tessaly-widget) and of the events its element fires.

/** What render() writes to the element's data-* attributes before the widget is built. */
export interface RenderOptions {
  /** The service's address (data-api); default: this page's origin. */
  apiBase?: string;
  /** The site's key (data-sitekey), for a service that tells sites apart. */
  siteKey?: string;
  /** The name of the hidden form field that receives the passed captcha's identifier (data-field); default "tessaly-captchaid". */
  field?: string;
  /** The language of the texts (data-lang), a key of `messages`; default: the page's lang, else "en". */
  lang?: string;
  /** The colours (data-theme): "light", "dark", or "auto" (dark while the visitor's system asks for dark); default "light". */
  theme?: "light" | "dark" | "auto";
  /** Offers the audio challenge (data-audio); the service needs audioChallenge. */
  audio?: boolean;
  /** For a service whose captchas carry no expiresIn: its captchaLifetime ("90s", "10m", "1h30m" or seconds). */
  lifetime?: string | number;
  /** Where the proof-of-work worker script comes from (data-pow-worker); default: the service's /pow-worker.js. */
  powWorker?: string;
}

/** Renders a widget in `host`, once: a second call for the same element keeps the first widget. Throws a TypeError for an unknown option. */
export function render(host: HTMLElement, options?: RenderOptions): void;

/** Replaces the captcha of `host` with a new one, e.g. after the site refused the form. */
export function reset(host: HTMLElement): void;

/** Stops the widget of `host` for good (its clock, its proof of work, replies on their way) and forgets it, for a page that removes the element; a later render() builds a new one. */
export function destroy(host: HTMLElement): void;

/** The texts by language ("en", "de", …); another language is one more entry with the same keys. */
export const messages: Record<string, Record<string, unknown>>;

declare const Tessaly: { render: typeof render; reset: typeof reset; destroy: typeof destroy; messages: typeof messages };
export default Tessaly;

/** The detail every event of the widget carries. */
export interface EventDetail {
  /** The name of the widget's form field. */
  field: string;
}
export interface PassedDetail extends EventDetail {
  captchaid: string;
  kind: "picture" | "audio";
}
export interface FailedDetail extends EventDetail {
  captchaid: string;
  kind: "picture" | "audio";
}
export interface ExpiredDetail extends EventDetail {
  captchaid: string;
  /** Whether the captcha had been passed (its field is now empty again). */
  passed: boolean;
}
export interface ErrorDetail extends EventDetail {
  message: string;
  status: number | null;
}
export interface UnavailableDetail extends EventDetail {
  message: string;
}

declare global {
  interface HTMLElementEventMap {
    "tessaly:passed": CustomEvent<PassedDetail>;
    "tessaly:failed": CustomEvent<FailedDetail>;
    "tessaly:expired": CustomEvent<ExpiredDetail>;
    "tessaly:error": CustomEvent<ErrorDetail>;
    "tessaly:unavailable": CustomEvent<UnavailableDetail>;
  }
}
