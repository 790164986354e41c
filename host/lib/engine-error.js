'use strict';
// An error an engine answers with: the HTTP status the servers send and a code saying why.

class EngineError extends Error {
    constructor(message, status = 400, code = 'engine') {
        super(message);
        this.status = status;
        this.code = code;
    }
}

module.exports = { EngineError };
