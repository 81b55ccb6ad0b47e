// Page script's side of the automation objects: `new ActiveXObject(progId)` and the
// objects it gives answer by promises. Runs in the pages of the program's folder; their
// requests go out through the channel's end in a world of its own (page_relay.js), over a
// message port this script hands it as the document starts.
(function () {
  'use strict';
  const pending = new Map();
  let lastCall = 0;
  let ready = false;   // the relay said it is connected
  let broken = null;   // the error every request gets when the relay never said so
  // This document's own name: every request carries it and every answer echoes it, so an
  // answer meant for a document that went (a reload keeps the address) never settles ours.
  const thisDocument = Array.from(crypto.getRandomValues(new Uint32Array(4)), n => n.toString(16)).join('-');

  const link = new MessageChannel();
  link.port1.onmessage = event => {
    if (event.data === 'ready') {
      ready = true;
      post('hello', [thisDocument]);  // the host learns at once which document is on screen
      return pump();
    }
    const {to, call, answer} = JSON.parse(event.data);
    if (to !== thisDocument) return;
    const waiting = pending.get(call);
    if (!waiting) return;
    pending.delete(call);
    if (answer.error) waiting.reject(failed(answer.error.number, answer.error.message));
    else waiting.resolve(fromHost(answer.value));
  };
  window.postMessage('zarn-page-objects', '*', [link.port2]);

  // Without the relay no answer would ever come: what was asked, and what is asked later, fails.
  const ReadyWithin = 10000;
  setTimeout(() => {
    if (ready) return;
    broken = failed(Disconnected, 'The page has no link to the program: its automation objects are not available');
    pump();
  }, ReadyWithin);

  function post(method, message) {
    dispatch(JSON.stringify({method, message}));
  }

  function dispatch(request) {
    link.port1.postMessage(request);
  }

  // What the page asks goes out in the order it asked, whatever the object, so the host
  // sees reads, calls, writes and releases in that order. An entry's request is undefined
  // while it is not known yet (a member named, not yet read or called) and null when there
  // is nothing to send; the entries behind it wait.
  const queue = [];

  // A property write cannot hand script a promise, so each object keeps the outcomes of its
  // writes since its last read or call: that next use waits for them and, when one failed,
  // rejects with the first failure instead of running.
  const writes = new Map();  // object id -> {outcomes: [Error or null], unanswered: count}

  function enter(request = undefined) {
    const entry = {request};
    queue.push(entry);
    pump();
    return entry;
  }

  function decide(entry, request) {
    entry.request = request;
    pump();
  }

  // The head entry leaves the queue before it is sent, and whatever sending sets off (a
  // member named meanwhile) only adds to the queue: a request goes out once, whatever happens.
  let pumping = false;
  function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while ((ready || broken) && queue.length) {
        const request = queue[0].request;
        if (request === undefined || (request && ready && waitsForWrites(request))) return;
        queue.shift();
        if (request && ready) go(request);
        else if (request && request.reject) request.reject(broken);
      }
    } finally {
      pumping = false;
    }
  }

  // A write that keeps the window's loop running may answer after a later one: the object's
  // next read or call waits for all of them.
  function waitsForWrites({method, id}) {
    const state = writes.get(id);
    return method !== 'put' && method !== 'release' && state !== undefined && state.unanswered > 0;
  }

  function go(request) {
    const {method, id} = request;
    if (method === 'release') {
      writes.delete(id);
      post('release', [thisDocument, id]);
      return;
    }
    let state = writes.get(id);
    if (method === 'put') {
      if (!state) writes.set(id, (state = {outcomes: [], unanswered: 0}));
      const index = state.outcomes.push(null) - 1;
      ++state.unanswered;
      const answered = error => {
        state.outcomes[index] = error;
        if (--state.unanswered === 0) pump();
      };
      send(request, {
        resolve: () => answered(null),
        reject: error => {
          answered(error);
          // Told at once too: the page may never use the object again. The page's own
          // console.error may be a hook that throws; that is no failure of the bridge's.
          try {
            console.error('A property write failed: ' + error.message);
          } catch (ignored) {
          }
        }
      });
      return;
    }
    if (state) {
      writes.delete(id);
      const failure = state.outcomes.find(outcome => outcome);
      if (failure) return request.reject(failure);
    }
    send(request, request);
  }

  // A request that cannot go out fails alone: its answer is the error, not the page's bridge.
  // It is encoded before anything is kept for it, so nothing waits for a request never sent.
  function send({method, id, args}, answer) {
    const call = ++lastCall;
    const message = id === undefined ? [thisDocument, call, ...args] : [thisDocument, call, id, ...args];
    let request;
    try {
      request = JSON.stringify({method, message});
    } catch (error) {
      return answer.reject(failed(TypeMismatch, 'The request could not be sent: ' + error.message));
    }
    pending.set(call, answer);
    dispatch(request);
  }

  // The promise of the answer to a request that takes the entry's place.
  function ask(entry, method, id, ...args) {
    return new Promise((resolve, reject) => decide(entry, {method, id, args, resolve, reject}));
  }

  const TypeMismatch = 0x80020005 | 0;  // DISP_E_TYPEMISMATCH
  const Disconnected = 0x80010108 | 0;  // RPC_E_DISCONNECTED

  function failed(number, message) {
    const error = new Error(message);
    error.number = number;
    return error;
  }

  // A member keeps its place from where it was named to the end of the task, since an
  // awaited member is read only after the code that follows the await has run. Not read by
  // then, it gives the place up, and a later read goes to the end of the queue.
  const places = [];
  const endOfTask = new MessageChannel();  // not held back as a timer is in a hidden page
  endOfTask.port1.onmessage = () => {
    for (const place of places.splice(0)) if (place.request === undefined) place.request = null;
    pump();
  };

  function keepPlace() {
    const place = enter();
    if (places.push(place) === 1) endOfTask.port2.postMessage(null);
    return place;
  }

  // An object script no longer reaches is released with it, after what was asked of it.
  const released = new FinalizationRegistry(id => enter({method: 'release', id}));
  const ObjectKey = '__zarnObject';

  // What the host takes: a finite number, a string, a boolean, null, or an object of this
  // page's bridge. Anything else is refused here, before it is queued: a function would be
  // taken by the channel for a callback and the request would never be answered, a BigInt, a
  // cyclic value or a bridge object nested in an array cannot be encoded, and the encoding
  // would turn NaN and the infinities into null, which the host takes as empty. Nothing of
  // the value's own runs (no getter, no proxy trap): a bridge object is known by identity.
  function toHost(value, what) {
    switch (typeof value) {
      case 'undefined':
      case 'boolean':
      case 'string':
        return value;
      case 'number':
        if (Number.isFinite(value)) return value;
        break;
      case 'object':
        if (value === null) return value;
        if (bridged.has(value)) return {[ObjectKey]: bridged.get(value)};
        break;
    }
    throw failed(TypeMismatch, `Type mismatch: ${what} cannot be ${kindOf(value)}; ` +
                               'it takes a finite number, a string, a boolean, null or an automation object');
  }

  function kindOf(value) {
    switch (typeof value) {
      case 'number': return String(value);  // NaN, Infinity, -Infinity
      case 'function': return 'a function';
      case 'bigint': return 'a BigInt';
      case 'symbol': return 'a symbol';
    }
    try {
      return Array.isArray(value) ? 'an array' : 'an object';
    } catch (revokedProxy) {
      return 'an object';
    }
  }

  function fromHost(value) {
    return value !== null && typeof value === 'object' && ObjectKey in value ? wrap(value[ObjectKey]) : value;
  }

  // A member is both: awaited, its value is read where it was named; called, the method
  // runs in the call's turn.
  function member(id, name) {
    let place = keepPlace();
    const unread = () => {
      const kept = place.request === undefined ? place : null;
      place = {request: null};
      return kept;
    };
    const call = (...args) => {
      const kept = unread();
      if (kept) decide(kept, null);
      let sent;
      try {
        sent = args.map((arg, i) => toHost(arg, `argument ${i + 1} of ${name}`));
      } catch (error) {
        return Promise.reject(error);
      }
      return ask(enter(), 'invoke', id, name, sent);
    };
    call.then = (resolved, rejected) => ask(unread() || enter(), 'get', id, name).then(resolved, rejected);
    return call;
  }

  const bridged = new WeakMap();  // the objects this page was given -> their ids

  function wrap(id) {
    const object = new Proxy(Object.create(null), {
      get(target, name) {
        if (name === ObjectKey) return id;
        // Not a promise itself, so that an async function can return the object.
        if (typeof name !== 'string' || name === 'then') return undefined;
        return member(id, name);
      },
      // A value the host cannot take is thrown where it is written; nothing goes out.
      set(target, name, value) {
        enter({method: 'put', id, args: [String(name), toHost(value, String(name))]});
        return true;
      }
    });
    released.register(object, id);
    bridged.set(object, id);
    return object;
  }

  window.ActiveXObject = function (progId) { return ask(enter(), 'create', undefined, String(progId)); };
})();
