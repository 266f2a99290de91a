// Run by the page's build (scripts/build-ui.sh) in ui/: every package in the lock file must run
// on the oldest Node.js that ui/package.json admits (its "engines" field, which Debian 12's own
// nodejs meets). A newer Node.js on this machine would run tools that Debian 12's cannot, so the
// lock file is checked against that oldest version, whatever Node.js runs the check.
import { readFileSync } from "node:fs";
import semver from "semver";

const manifest = JSON.parse(readFileSync("package.json", "utf8"));
const lock = JSON.parse(readFileSync("package-lock.json", "utf8"));

const admitted = manifest.engines?.node;
const oldest = admitted ? semver.minVersion(admitted) : null;
if (!oldest) {
  console.error("ui/package.json must name the Node.js versions it runs on (engines.node)");
  process.exit(1);
}

const refused = [];
for (const [path, entry] of Object.entries(lock.packages ?? {})) {
  if (path === "") continue;
  const range =
    typeof entry.engines === "object" && !Array.isArray(entry.engines)
      ? entry.engines.node
      : undefined;
  if (range === undefined) continue;
  // A range that semver cannot read says nothing we could hold a package to.
  if (semver.validRange(range) === null) continue;
  if (!semver.satisfies(oldest, range, { includePrerelease: true })) {
    const name = path.slice(path.lastIndexOf("node_modules/") + "node_modules/".length);
    refused.push(`${name}@${entry.version} (node ${range})`);
  }
}

if (refused.length > 0) {
  console.error(
    `the page's tools must run on Node.js ${oldest} (engines.node "${admitted}" in ` +
      `ui/package.json), but these packages need a newer one:\n  ${refused.join("\n  ")}`,
  );
  process.exit(1);
}
