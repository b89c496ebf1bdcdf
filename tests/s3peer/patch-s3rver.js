// Mends two faults of s3rver 3.7.1's signature version 2 check, so that it
// checks requests signed the way S3 itself checks them:
//  1. with header authentication the string to sign must carry the Date
//     header (empty only when x-amz-date is sent);
//  2. a bucket URL ending in "/" signs the resource with that slash.
// Safe to run again; fails loudly when the code no longer looks as expected.
const fs = require('fs');
const path = require('path');

const file = path.join(__dirname, 'node_modules/s3rver/lib/middleware/authentication.js');
let source = fs.readFileSync(file, 'utf8');
const marker = '/* kestrune patch */';
if (source.includes(marker)) process.exit(0);

const fixes = [
  [
    `      const result = parseHeader(ctx.headers);
      ({ signature, signatureProvided } = result);
`,
    `      const result = parseHeader(ctx.headers);
      ({ signature, signatureProvided } = result);
      ${marker} if (!ctx.headers['x-amz-date']) canonicalRequest.timestamp = ctx.headers['date'];
`,
  ],
  [
    `      if (ctx.params.key) {
        canonicalizedResource += '/' + ctx.params.key;
      }
`,
    `      if (ctx.params.key) {
        canonicalizedResource += '/' + ctx.params.key;
      } else if (!ctx.state.vhost && ctx.path.endsWith('/')) {
        canonicalizedResource += '/';
      }
`,
  ],
];
for (const [before, after] of fixes) {
  if (!source.includes(before)) {
    console.error('patch-s3rver: unexpected code in ' + file);
    process.exit(1);
  }
  source = source.replace(before, after);
}
fs.writeFileSync(file, source);
