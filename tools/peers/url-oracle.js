// Test oracle for the URL parser: reads a JSON array of [input] or [input, base] cases from
// the file named by the first argument and prints, as one JSON array, what Node's built-in URL
// makes of each: {"ok":false} or the fields in the shape `devlink url` prints. Node's URL
// object does not tell an absent query, fragment or host from an empty one; href does.
'use strict';
const fs = require('fs');

function fields(u) {
  const href = u.href;
  const hashAt = href.indexOf('#');
  const beforeHash = hashAt < 0 ? href : href.slice(0, hashAt);
  const hasHost = href.slice(u.protocol.length).startsWith('//');
  return {
    ok: true,
    href,
    scheme: u.protocol.slice(0, -1),
    username: u.username,
    password: u.password,
    host: hasHost ? u.hostname : null,
    port: u.port === '' ? null : Number(u.port),
    path: u.pathname,
    query: beforeHash.includes('?') ? u.search.slice(1) : null,
    fragment: hashAt >= 0 ? u.hash.slice(1) : null,
    origin: u.origin,
  };
}

const cases = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const results = cases.map(([input, base]) => {
  try {
    return fields(base === undefined ? new URL(input) : new URL(input, base));
  } catch (e) {
    return { ok: false };
  }
});
process.stdout.write(JSON.stringify(results) + '\n');
