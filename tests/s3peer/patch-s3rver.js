// Mends faults of s3rver 3.7.1 so that it answers as S3 itself does:
//  1. with header authentication the string to sign must carry the Date
//     header (empty only when x-amz-date is sent);
//  2. a bucket URL ending in "/" signs the resource with that slash;
//  3. a listing returns keys in byte order, so that a marker pages through
//     a large folder without skipping keys (it walked the store's folders
//     in the file system's order and cut the page there).
// Safe to run again; fails loudly when the code no longer looks as expected.
const fs = require('fs');
const path = require('path');

const marker = '/* kestrune patch */';
const patches = {
  'lib/middleware/authentication.js': [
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
  ],
  'lib/stores/filesystem.js': [
    [
      `      if (keys.length < maxKeys) {
        keys.push(key);
      } else {
        isTruncated = true;
        break;
      }
    }
`,
      `      keys.push(key);
    }
    ${marker} keys.sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
    if (keys.length > maxKeys) {
      keys.length = maxKeys;
      isTruncated = true;
    }
`,
    ],
  ],
};

for (const [relative, fixes] of Object.entries(patches)) {
  const file = path.join(__dirname, 'node_modules/s3rver', relative);
  let source = fs.readFileSync(file, 'utf8');
  if (source.includes(marker)) continue;
  for (const [before, after] of fixes) {
    if (!source.includes(before)) {
      console.error('patch-s3rver: unexpected code in ' + file);
      process.exit(1);
    }
    source = source.replace(before, after);
  }
  fs.writeFileSync(file, source);
}
