// The captcha widget as a React component, <TessalyCaptcha apiBase siteKey onPass />, written with createElement so that it needs no build step.
import { createElement, useEffect, useRef } from "react";

import { destroy, render } from "./dist/widget.mjs";

// The widget's events and the prop that hears each.
const kHandlers = {
  "tessaly:passed": "onPass",
  "tessaly:failed": "onFail",
  "tessaly:expired": "onExpire",
  "tessaly:error": "onError",
};

// The widget owns the <div>'s class, attributes and children once it is
// rendered, so React is given nothing of the div's to manage but the ref;
// the options are read once, at mount, as the widget reads its attributes once.
export function TessalyCaptcha({ onPass, onFail, onExpire, onError, ...options }) {
  const host = useRef(null);
  // The handlers of the latest render, so that a new closure each render is heard.
  const handlers = useRef({});
  handlers.current = { onPass, onFail, onExpire, onError };
  useEffect(() => {
    const el = host.current;
    const listeners = Object.entries(kHandlers).map(([event, prop]) => {
      const listener = (e) => handlers.current[prop]?.(e.detail);
      el.addEventListener(event, listener);
      return [event, listener];
    });
    render(el, options);
    // Unmounted, the widget stops for good: its clock would otherwise go on
    // fetching a new captcha at every expiry. (StrictMode's second mount
    // then builds a new one.)
    return () => {
      destroy(el);
      for (const [event, listener] of listeners) el.removeEventListener(event, listener);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  return createElement("div", { ref: host });
}

export default TessalyCaptcha;
