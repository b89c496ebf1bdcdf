// Starts s3rver on 127.0.0.1 with a fresh data folder, one bucket and one key
// pair (the built-in S3RVER pair revoked), and prints
// "S3rver listening on 127.0.0.1:PORT".
// Usage: node start.js DATA_DIR ACCESS_KEY_ID SECRET BUCKET [PORT] [KEY CERT]
const S3rver = require('s3rver');
const { DUMMY_ACCOUNT } = require('s3rver/lib/models/account');

const [dir, id, secret, bucket, port = '0', key, cert] = process.argv.slice(2);
const fs = require('fs');
DUMMY_ACCOUNT.createKeyPair(id, secret);
DUMMY_ACCOUNT.revokeAccessKey('S3RVER');

const options = {
  address: '127.0.0.1',
  port: Number(port),
  directory: dir,
  silent: true,
  vhostBuckets: false,
  configureBuckets: [{ name: bucket }],
};
if (key && cert) {
  options.key = fs.readFileSync(key);
  options.cert = fs.readFileSync(cert);
}
new S3rver(options).run().then(
  ({ address, port }) => console.log(`S3rver listening on ${address}:${port}`),
  err => {
    console.error(err.message);
    process.exit(1);
  },
);
process.on('SIGTERM', () => process.exit(0));
