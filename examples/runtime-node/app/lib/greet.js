module.exports = (names) => 'Hello, ' + names.join(' and ') + '!';
