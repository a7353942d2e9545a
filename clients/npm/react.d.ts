// Types of the React component of tessaly-widget (tessaly-widget/react).
import type { ReactElement } from "react";
import type { ErrorDetail, ExpiredDetail, FailedDetail, PassedDetail, RenderOptions } from "./index.js";

export interface TessalyCaptchaProps extends RenderOptions {
  /** A right answer: the form field now holds `detail.captchaid`. */
  onPass?: (detail: PassedDetail) => void;
  /** A wrong answer; a new captcha is on its way. */
  onFail?: (detail: FailedDetail) => void;
  /** The captcha's lifetime ran out. */
  onExpire?: (detail: ExpiredDetail) => void;
  /** The service could not be reached or answered with an error. */
  onError?: (detail: ErrorDetail) => void;
}

/** The widget in a <div>, rendered when the component mounts (the options are read then) and stopped when it unmounts. */
export function TessalyCaptcha(props: TessalyCaptchaProps): ReactElement;
export default TessalyCaptcha;
