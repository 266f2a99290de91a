// The built files as the program embeds them: one document, one script, one stylesheet and the
// 56 font files it names, in the order the faces are declared.

import { existsSync, readFileSync, readdirSync } from "node:fs";
import path from "node:path";
import { describe, expect, it } from "vitest";
import { DIST } from "./harness";

const WEIGHTS = ["400", "500", "700", "800"];
const SUBSETS = [
  "cyrillic-ext",
  "cyrillic",
  "greek-ext",
  "greek",
  "vietnamese",
  "latin-ext",
  "latin",
];

describe("built page", () => {
  const assets = existsSync(DIST) ? readdirSync(path.join(DIST, "assets")).sort() : [];
  const script = assets.filter((name) => /^index-[\w-]{8}\.js$/.test(name));
  const sheet = assets.filter((name) => /^index-[\w-]{8}\.css$/.test(name));
  const fonts = assets.filter((name) =>
    /^alegreya-sans-[a-z-]+-\d00-normal-[\w-]{8}\.woff2?$/.test(name),
  );

  it("holds one document, one script, one stylesheet and 56 fonts, and nothing else", () => {
    expect(readdirSync(DIST).sort()).toEqual(["assets", "index.html"]);
    expect(script).toHaveLength(1);
    expect(sheet).toHaveLength(1);
    expect(fonts).toHaveLength(56);
    expect(assets).toHaveLength(58);
  });

  it("has a document whose body is only the root, loading the script and stylesheet from /assets/", () => {
    const html = readFileSync(path.join(DIST, "index.html"), "utf8");
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<meta charset="UTF-8" \/>/);
    expect(html).toMatch(
      /<meta name="viewport" content="width=device-width, initial-scale=1.0" \/>/,
    );
    expect(html).toMatch(/<title>Tillerform Dira<\/title>/);
    expect([...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0])).toEqual([
      `<script type="module" crossorigin src="/assets/${script[0]}">`,
    ]);
    expect([...html.matchAll(/<link\b[^>]*>/g)].map((m) => m[0])).toEqual([
      `<link rel="stylesheet" crossorigin href="/assets/${sheet[0]}">`,
    ]);
    expect(html.match(/<body>([\s\S]*)<\/body>/)?.[1].trim()).toBe('<div id="root"></div>');
  });

  it("declares 28 faces, weight by weight and subset by subset, woff2 before woff", () => {
    const css = readFileSync(path.join(DIST, "assets", sheet[0]), "utf8");
    const faces = [...css.matchAll(/@font-face\{([^}]*)\}/g)].map((m) => m[1]);
    const expected = WEIGHTS.flatMap((weight) => SUBSETS.map((subset) => `${subset}-${weight}`));
    const declared = faces.map((face) => {
      const sources = [
        ...face.matchAll(
          /url\(\/assets\/alegreya-sans-([a-z-]+-\d00)-normal-[\w-]{8}\.(woff2?)\) format\("(woff2?)"\)/g,
        ),
      ];
      expect(sources.map((m) => [m[2], m[3]])).toEqual([
        ["woff2", "woff2"],
        ["woff", "woff"],
      ]);
      expect(sources[0][1]).toBe(sources[1][1]);
      expect(face).toMatch(
        /font-family:"?Alegreya Sans"?;font-style:normal;font-display:swap;font-weight:\d00;/,
      );
      return sources[0][1];
    });
    expect(declared).toEqual(expected);
    const named = [...css.matchAll(/url\(\/assets\/([^)]+)\)/g)].map((m) => m[1]).sort();
    expect(named).toEqual(fonts);
    expect(css).not.toMatch(/data:/);
  });
});
