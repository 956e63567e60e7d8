// The page's side of the command bridge: invoke() and output channels.
(() => {
  if (window.__quorvane || location.origin !== 'quorvane://localhost') return;

  const channels = new Map();
  // A random number, as a message port's: a channel of this page load never shares its number
  // with one of an earlier load, whose run may still be sending.
  const newChannelId = () => {
    const id = new Uint32Array(1);
    do crypto.getRandomValues(id);
    while (channels.has(id[0]));
    return id[0];
  };

  class Channel {
    #id;
    constructor(onmessage) {
      this.#id = newChannelId();
      this.onmessage = typeof onmessage === 'function' ? onmessage : () => {};
      channels.set(this.#id, this);
    }
    get id() {
      return this.#id;
    }
    toJSON() {
      return `__CHANNEL__:${this.#id}`;
    }
  }

  // [[channel id, [message, ...]], ...] from the shell, in the order sent.
  const deliver = (batch) => {
    for (const [id, messages] of batch) {
      const channel = channels.get(id);
      if (!channel) continue;
      for (const message of messages) {
        try {
          channel.onmessage(message);
        } catch (error) {
          console.error(error);
        }
      }
    }
  };

  const failure = (error) => {
    throw typeof error === 'string' ? error : String(error);
  };
  // A reply's body is JSON: the result, or the error text as a string with a non-2xx status.
  // The engine reads it straight into a value, without a string in between.
  const reply = (response) =>
    response.json().then((value) => {
      if (!response.ok) failure(value);
      return value;
    }, failure);

  const invoke = (name, args = {}) => {
    const bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    return fetch('ipc://localhost/' + encodeURIComponent(name), {
      method: 'POST',
      body: bytes ? args : JSON.stringify(args),
      headers: {'Content-Type': bytes ? 'application/octet-stream' : 'application/json'},
    }).then(reply, failure);
  };

  Object.defineProperty(window, '__quorvane', {
    value: Object.freeze({invoke, Channel, __deliver: deliver}),
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
