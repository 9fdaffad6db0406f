// A small application on node.exe: greets whoever its arguments name and
// keeps a log in the folder it ships empty.
const fs = require('fs');
const path = require('path');
const greet = require('./lib/greet.js');

const names = process.argv.slice(2);
const line = greet(names.length ? names : ['world']);
console.log(line);
fs.appendFileSync(path.join(__dirname, '..', 'logs', 'greetings.log'), line + '\n');
console.log('home: ' + (process.env.GREETER_HOME || '(not set)'));
