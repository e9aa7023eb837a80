'use strict';
// The Connection tab: finding LM Studio servers and testing the connection. Uses kit.js.
