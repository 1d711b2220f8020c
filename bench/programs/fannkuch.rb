def fannkuch(n)
  perm = Array.new(n, 0); perm1 = (0...n).to_a; count = Array.new(n, 0)
  maxflips = 0; checksum = 0; permcount = 0
  r = n
  while true
    while r != 1
      count[r - 1] = r
      r -= 1
    end
    i = 0
    while i < n
      perm[i] = perm1[i]
      i += 1
    end
    flips = 0
    k = perm[0]
    while k != 0
      i = 0; j = k
      while i < j
        perm[i], perm[j] = perm[j], perm[i]
        i += 1; j -= 1
      end
      flips += 1
      k = perm[0]
    end
    maxflips = flips if flips > maxflips
    if permcount % 2 == 0 then checksum += flips else checksum -= flips end
    while true
      return [checksum, maxflips] if r == n
      perm0 = perm1[0]
      i = 0
      while i < r
        perm1[i] = perm1[i + 1]
        i += 1
      end
      perm1[r] = perm0
      count[r] -= 1
      break if count[r] > 0
      r += 1
    end
    permcount += 1
  end
end
c, m = fannkuch(9)
printf("%.0f\n", c)
printf("Pfannkuchen(9) = %.0f\n", m)
