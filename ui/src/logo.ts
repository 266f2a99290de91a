// The house logo shown in the header, kept as a data URL so the page needs no image file.

import { qrDataUrl } from "./texts";

// Three faces over a dark silhouette: the cream front gable (with its door cut out) and roof
// slopes, and the green side wall. The gaps between the faces let the silhouette show through
// as seams, which keeps the house readable at 44 pixels.
const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" stroke-linejoin="round">' +
  '<path d="M18 142L80 78L184 50L234 124L230 198L124 226L40 226L40 158L26 156Z" ' +
  'fill="#05281c" stroke="#05281c" stroke-width="6"/>' +
  '<path d="M40 224L66 224L66 180L94 180L94 224L120 224L120 154L80 114L40 154Z' +
  'M76 84L18 142L26 154L76 104ZM84 80L184 52L232 124L132 152L84 104Z" ' +
  'fill="#faf1e0" stroke="#faf1e0" stroke-width="3"/>' +
  '<path d="M128 162L228 134L228 196L128 224Z" fill="#008f3a" stroke="#008f3a" stroke-width="3"/>' +
  "</svg>";

// The same encoding as the pairing's QR code.
export const LOGO_URL = qrDataUrl(svg);
