// Regenerates expected.json from cases.json with Node's URL (the WHATWG parser):
//   node tests/data/url/generate.js
// Each result holds the input and either the parsed components or failure.
const fs = require('fs');
const path = require('path');
const dir = __dirname;
const cases = JSON.parse(fs.readFileSync(path.join(dir, 'cases.json'), 'utf8'));
const out = cases.map((input) => {
  let u;
  try {
    u = new URL(input);
  } catch (e) {
    return { input, failure: true };
  }
  return {
    input,
    href: u.href,
    protocol: u.protocol,
    username: u.username,
    password: u.password,
    hostname: u.hostname,
    port: u.port,
    pathname: u.pathname,
    search: u.search,
    hash: u.hash,
  };
});
fs.writeFileSync(path.join(dir, 'expected.json'),
                 '[\n' + out.map((o) => JSON.stringify(o)).join(',\n') + '\n]\n');
console.log(`node ${process.version}: ${out.length} cases`);
