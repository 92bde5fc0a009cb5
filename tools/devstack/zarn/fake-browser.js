#!/usr/bin/env node
'use strict';
// Plays the user's browser for sign-in tests: installed as `xdg-open`, it
// records the address it was given (FAKE_BROWSER_LOG) and, unless
// FAKE_BROWSER_MODE is "ignore", follows it and its redirects like a browser
// whose user approves at once. FAKE_BROWSER_EXIT, when set, is its exit
// status once the visit is over: a browser that reports a failure after all,
// as one does whose hand-off to a running instance timed out.
const fs = require('fs');
const http = require('http');

const url = process.argv[2];
if (process.env.FAKE_BROWSER_LOG) fs.appendFileSync(process.env.FAKE_BROWSER_LOG, JSON.stringify(process.argv.slice(2)) + '\n');
if (process.env.FAKE_BROWSER_MODE === 'ignore' || !url) process.exit(0);

function visit(address, left) {
  http
    .get(address, (res) => {
      res.resume();
      if (res.statusCode >= 300 && res.statusCode < 400 && res.headers.location && left > 0) {
        visit(new URL(res.headers.location, address).toString(), left - 1);
        return;
      }
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        if (process.env.FAKE_BROWSER_PAGE) fs.writeFileSync(process.env.FAKE_BROWSER_PAGE, Buffer.concat(chunks));
        if (process.env.FAKE_BROWSER_EXIT) process.exit(Number(process.env.FAKE_BROWSER_EXIT));
      });
    })
    .on('error', (e) => {
      process.stderr.write(`fake browser: ${e.message}\n`);
      process.exit(1);
    });
}
visit(url, 5);
